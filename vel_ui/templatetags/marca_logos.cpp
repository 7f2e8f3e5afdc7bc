/*
 * Works out how a vehicle brand is shown: an uploaded logo, a static file or a coloured initial.
 * Both logo_marca() overloads derive a slug from the name, look for an uploaded logo in their own
 * way and hand over to contexto(), which tries the static files and fills the JSON that
 * render_logo_marca() draws. Storage and database errors are logged and count as "no logo", so the
 * next choice applies. The list of static files is the state kept between calls.
 */
#include "vel_ui/templatetags/marca_logos.h"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include "vel_core/context.h"
#include "vel_core/log.h"
#include "vel_core/settings.h"
#include "vel_core/staticfiles/files.h"
#include "vel_core/storage/storage.h"
#include "vel_core/text.h"

namespace vel::ui::tags {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kCarpetaMarcas = "vel_ui/marcas/";

// Puts a slash at both ends where it is missing: "static/" becomes "/static/", so the address does
// not depend on the page's own path.
std::string prefijo_estaticos() {
  const std::string url = core::settings().str("STATIC_URL", "static/");
  std::string prefix = url.starts_with("/") ? url : "/" + url;
  if (!prefix.ends_with("/")) prefix += '/';
  return prefix;
}

// The lambda takes unsigned char because tolower() is undefined for negative values, which bytes
// of accented letters can be.
std::string ascii_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The uploaded file's address, none on any storage error.
std::optional<std::string> url_de(const std::optional<std::string>& fichero) {
  if (!fichero || fichero->empty()) return std::nullopt;
  try {
    return core::storage::default_storage()->url(*fichero);
  } catch (const std::exception& e) {
    core::log::warning_exc(core::log::get("vel_ui.marca_logos"), "Logo de marca sin dirección", e);
    return std::nullopt;
  }
}

// The uploaded logo of a live brand of the current workshop with that slug.
std::optional<std::string> logo_subido_por_slug(const std::string& slug) {
  // Without a current workshop there is no query, as the brand could belong to any of them.
  const auto taller = core::context::current_tenant();
  if (!taller || slug.empty()) return std::nullopt;
  try {
    // A brand without an upload may hold null or an empty text, so both are ruled out.
    const auto marca = domain::MarcaVehiculo::objects()
                           .filter({{"taller", *taller}, {"slug", slug}, {"logo__isnull", false}})
                           .exclude({{"logo", ""}})
                           .first();
    return marca ? url_de(marca->logo.get()) : std::nullopt;
  } catch (const std::exception& e) {
    core::log::warning_exc(core::log::get("vel_ui.marca_logos"), "No se pudo leer el logo de la marca", e);
    return std::nullopt;
  }
}

json contexto(std::string nombre, std::optional<std::string> logo, const std::string& slug, std::string_view size) {
  const std::string limpio = core::text::strip(nombre);
  // For " seat " the initial is "S"; a blank name gives "?".
  const std::string inicial = limpio.empty() ? "?" : core::text::upper(core::text::cut(limpio, 1));
  // The static files are consulted only when no uploaded logo was found.
  if (!logo) logo = logo_estatico(slug);
  const bool valido = size == "sm" || size == "md" || size == "lg";
  return {{"logo_src", logo ? json(*logo) : json(nullptr)},
          {"inicial", inicial},
          {"color", color_monograma(slug)},
          {"nombre", std::move(nombre)},
          {"size", valido ? std::string(size) : std::string("md")}};
}

}  // namespace

// The colour depends on the slug and the palette order alone, so reordering the palette recolours
// the brands. A digest ending in byte 43 gives 43 % 8 = 3, the fourth colour.
std::string_view color_monograma(std::string_view slug) {
  const std::string_view texto = slug.empty() ? std::string_view("?") : slug;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(texto.data(), texto.size(), digest, &len, EVP_md5(), nullptr) != 1 || len == 0)
    return PALETA_MONOGRAMA.front();
  // The digest as a big-endian number modulo 8 is its last byte modulo 8.
  return PALETA_MONOGRAMA[digest[len - 1] % PALETA_MONOGRAMA.size()];
}

// Errors go to the error code instead of being thrown, so a missing folder ends the loop at once
// and leaves the map empty.
std::map<std::string, std::string> escanear_logos(const fs::path& carpeta) {
  std::map<std::string, std::string> logos;
  std::error_code ec;
  std::vector<fs::path> ficheros;
  for (fs::directory_iterator it(carpeta, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) ficheros.push_back(it->path());
  }
  // Directory order is the file system's; sorted, "first found" is stable.
  std::sort(ficheros.begin(), ficheros.end());
  for (const auto& f : ficheros) {
    const std::string ext = ascii_lower(f.extension().string());
    if (ext != ".svg" && ext != ".png" && ext != ".webp") continue;
    // try_emplace keeps the first entry of a stem: with "seat.png" and "seat.svg" the PNG wins,
    // being first in sorted order. The value keeps the file's own capitals, which the address
    // needs.
    logos.try_emplace(ascii_lower(f.stem().string()), f.filename().string());
  }
  return logos;
}

std::optional<std::string> logo_estatico(std::string_view slug) {
  // Filled on the first call, which C++ makes thread-safe; a logo file added later is not seen
  // until the process restarts.
  static const std::map<std::string, std::string> logos =
      escanear_logos(core::staticfiles::source_root() / "vel_ui/static" / kCarpetaMarcas);
  if (slug.empty()) return std::nullopt;
  const auto it = logos.find(std::string(slug));
  if (it == logos.end()) return std::nullopt;
  return prefijo_estaticos() + std::string(kCarpetaMarcas) + it->second;
}

// The slug is taken from the name and not from the record, so the monogram colour and static logo
// match those of the overload below.
json logo_marca(const domain::MarcaVehiculo& marca, std::string_view size) {
  const std::string nombre = marca.nombre.get();
  const std::string slug = core::text::slugify(nombre);
  return contexto(nombre, url_de(marca.logo.get()), slug, size);
}

json logo_marca(std::string_view nombre, std::string_view size) {
  const std::string slug = core::text::slugify(nombre);
  return contexto(std::string(nombre), logo_subido_por_slug(slug), slug, size);
}

std::string render_logo_marca(const core::templates::Engine& engine, const json& contexto) {
  return engine.render(PLANTILLA_LOGO_MARCA, contexto).html;
}

}  // namespace vel::ui::tags
