#pragma once
// The help manual of the back-office: its sections in order, each with its
// subsections (anchors inside the section's page, some illustrated), and the
// page of one section, "vel_ui/ayuda/<slug>.html".
#include <optional>
#include <string_view>
#include <vector>

#include "vel_core/http/handler.h"
#include "vel_core/templates/engine.h"

namespace vel::ui {

struct SubseccionAyuda {
  std::string_view ancla;
  std::string_view titulo;
  std::string_view imagen{};  // below the static prefix, "" when none
  std::string_view pie{};     // caption of the image
};

struct SeccionAyuda {
  std::string_view slug;  // URL segment and template name
  std::string_view titulo;
  std::vector<SubseccionAyuda> subsecciones;
};

// 14 sections, 75 subsections, in the manual's order.
const std::vector<SeccionAyuda>& SECCIONES_AYUDA();

// The section with that slug and its position, or null.
const SeccionAyuda* ayuda_por_slug(std::string_view slug);

inline constexpr std::string_view ERROR_AYUDA_DESCONOCIDA = "Sección de ayuda desconocida";

// One page of the manual; the slug route parameter defaults to "inicio". An
// unknown slug is NotFound (404). Touches neither the database nor the
// workshop. Context: secciones_ayuda, seccion, ayuda_slug, ayuda_anterior,
// ayuda_siguiente (null at the ends).
core::http::Response ayuda(const core::templates::Engine& engine, core::http::Request& request);

}  // namespace vel::ui
