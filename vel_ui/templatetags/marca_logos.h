#pragma once
// Brand logos of the catalogue and vehicle screens: the uploaded logo of the
// brand, else a static logo file found by the brand's slug, else a monogram
// (initial on a colour that is always the same for the same brand).
//
// In the templates: the view puts logo_marca() of each brand into its
// context and the page includes the fragment within it:
//   {{#logo}}{{> vel_ui/taller/_marca_logo.html}}{{/logo}}
#include <array>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vel_core/templates/engine.h"
#include "vel_domain/models/catalogo.h"

namespace vel::ui::tags {

inline constexpr std::string_view PLANTILLA_LOGO_MARCA = "vel_ui/taller/_marca_logo.html";

// Monogram colours, indexed by the brand slug's MD5 modulo 8.
inline constexpr std::array<std::string_view, 8> PALETA_MONOGRAMA = {"#0b5cab", "#137333", "#9a6700", "#b3261e",
                                                                     "#6d28d9", "#0e7490", "#be185d", "#3f6212"};

// The monogram colour of a slug ("?" stands for an empty one).
std::string_view color_monograma(std::string_view slug);

// The static logo files of a folder by lower-cased stem: every ".svg",
// ".png" or ".webp" file (any case), the first found winning. A missing
// folder gives none.
std::map<std::string, std::string> escanear_logos(const std::filesystem::path& carpeta);

// The static logo address of a slug: STATIC_URL + "vel_ui/marcas/" + file,
// from the folder static/vel_ui/marcas/ of the web application, scanned once
// per process.
std::optional<std::string> logo_estatico(std::string_view slug);

// {logo_src, inicial, color, nombre, size} for the brand record or a brand
// name. logo_src: the record's uploaded logo; for a plain name the uploaded
// logo of a live brand of the current workshop with that slug; else the
// static logo; else null (the fragment draws the monogram). `size` is "sm",
// "md" or "lg", anything else "md". Never throws for a missing or
// unreadable logo.
nlohmann::json logo_marca(const domain::MarcaVehiculo& marca, std::string_view size = "md");
nlohmann::json logo_marca(std::string_view nombre, std::string_view size = "md");

// The fragment rendered with logo_marca()'s context.
std::string render_logo_marca(const core::templates::Engine& engine, const nlohmann::json& contexto);

}  // namespace vel::ui::tags
