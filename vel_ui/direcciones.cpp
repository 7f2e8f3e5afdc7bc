/*
 * Answers typed address text with a short list of suggestions, from the cache when possible and
 * otherwise from a Photon geocoder. The request handler passes the query to buscar, which trims
 * it, turns away short ones, derives a cache key and then either decodes the stored JSON or calls
 * consultar_photon, whose GeoJSON sugerencias_de reduces to distinct records. The stored text is
 * written by to_json and read by de_cache, so the two must agree on their keys. Cache and geocoder
 * exceptions are caught in buscar, so a failure there reaches the page as an empty or freshly
 * fetched list.
 */
#include "vel_ui/direcciones.h"

#include <set>
#include <utility>

#include "vel_core/cache/cache.h"
#include "vel_core/log.h"
#include "vel_core/settings.h"
#include "vel_core/text.h"
#include "vel_core/version.h"

namespace vel::ui::direcciones {

namespace hc = core::httpclient;
using nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return core::log::get("vel_ui.direcciones"); }

// Bytes from 0x80 up match none of the ranges, whether char is signed or not, so trimming with
// this cannot cut a UTF-8 letter in half.
bool es_blanco(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

// A property as text: strings as they are, numbers written out; anything
// else (absent, null, objects) is ''.
std::string propiedad(const json& props, const char* nombre) {
  const auto it = props.find(nombre);
  if (it == props.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // A house number sent as the JSON number 12 becomes "12", the same text as the string "12".
  if (it->is_number()) return it->dump();
  return {};
}

// The order of nombres is the preference: with an empty "city" and a "village", the village is
// taken.
std::string primera(const json& props, std::initializer_list<const char*> nombres) {
  for (const char* n : nombres)
    if (std::string v = propiedad(props, n); !v.empty()) return v;
  return {};
}

std::vector<Sugerencia> de_cache(const std::string& texto) {
  // With exceptions off, malformed text parses to a discarded value, which is not an array, so the
  // check below covers it too.
  const json lista = json::parse(texto, nullptr, false);
  if (!lista.is_array()) throw std::runtime_error("valor de caché ilegible");
  std::vector<Sugerencia> out;
  for (const auto& s : lista) {
    if (!s.is_object()) throw std::runtime_error("valor de caché ilegible");
    // A missing key gives ''; a key holding another type throws, which buscar treats like an
    // unreadable cache.
    out.push_back({s.value("direccion", ""), s.value("cp", ""), s.value("municipio", ""), s.value("provincia", "")});
  }
  return out;
}

}  // namespace

json to_json(const Sugerencia& s) {
  return {{"direccion", s.direccion}, {"cp", s.cp}, {"municipio", s.municipio}, {"provincia", s.provincia}};
}

json to_json(const std::vector<Sugerencia>& lista) {
  json out = json::array();
  for (const auto& s : lista) out.push_back(to_json(s));
  return out;
}

std::string clave_cache(std::string_view consulta) {
  // NFD splits "ñ" into a plain "n" and a combining tilde, so the loop can drop the tilde and keep
  // the letter.
  const std::string plegada = core::text::nfd(core::text::lower(consulta));
  std::string clave(CACHE_PREFIJO);
  bool hay_palabra = false;
  bool en_blanco = false;
  for (const char c : plegada) {
    if (static_cast<unsigned char>(c) >= 0x80) continue;  // accents, ñ's tilde, other letters
    if (es_blanco(c)) {
      en_blanco = true;
      continue;
    }
    // The "_" is written only when a further word starts, so blanks at either end add nothing and
    // a run of blanks gives a single "_".
    if (en_blanco && hay_palabra) clave.push_back('_');
    en_blanco = false;
    hay_palabra = true;
    clave.push_back(c);
  }
  return clave;
}

std::vector<Sugerencia> sugerencias_de(const json& geojson) {
  std::vector<Sugerencia> out;
  if (!geojson.is_object()) return out;
  const auto features = geojson.find("features");
  if (features == geojson.end() || !features->is_array()) return out;
  std::set<std::string> vistas;
  for (const auto& f : *features) {
    // Counts accepted suggestions only, so skipped and repeated features do not use up the limit.
    if (static_cast<int>(out.size()) >= LIMITE) break;
    if (!f.is_object()) continue;
    const auto it = f.find("properties");
    if (it == f.end() || !it->is_object()) continue;
    const json& p = *it;
    Sugerencia s;
    if (const std::string calle = propiedad(p, "street"); !calle.empty()) {
      s.direccion = calle;
      if (const std::string numero = propiedad(p, "housenumber"); !numero.empty()) s.direccion += ", " + numero;
      // Removes what an incomplete source leaves behind: street "Calle Mayor" with a house number
      // of one blank gives "Calle Mayor,  " and ends as "Calle Mayor". A street made only of
      // commas ends empty and is skipped below.
      while (!s.direccion.empty() && (s.direccion.back() == ',' || es_blanco(s.direccion.back())))
        s.direccion.pop_back();
    } else {
      s.direccion = propiedad(p, "name");
    }
    if (s.direccion.empty()) continue;
    s.cp = propiedad(p, "postcode");
    s.municipio = primera(p, {"city", "town", "village"});
    s.provincia = primera(p, {"county", "state"});
    // The province is not part of the key: of two features that differ only in it, the first one
    // stays.
    if (!vistas.insert(s.direccion + "|" + s.cp + "|" + s.municipio).second) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::string url_busqueda() {
  // Trailing slashes are removed so that the base address gives the same result with or without
  // them.
  std::string base = core::settings().str("VEL_PHOTON_URL", URL_PHOTON_POR_DEFECTO);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/";
}

std::vector<Sugerencia> consultar_photon(std::string_view consulta, std::shared_ptr<hc::Transport> transport) {
  const hc::Client cliente(
      {.timeouts = {.connect = TIMEOUT, .read = TIMEOUT, .write = TIMEOUT, .total = TIMEOUT, .pool = TIMEOUT},
       .default_headers = {{"Accept", "application/json"}, {"User-Agent", std::string("Velmora/") + core::kVersion}}},
      std::move(transport));
  // The typed text travels only as a percent-encoded query value.
  const hc::Response r = cliente.get(url_busqueda(), {{"q", std::string(consulta)},
                                                      {"lang", "es"},
                                                      {"limit", std::to_string(LIMITE)},
                                                      {"bbox", std::string(BBOX_ESPANA)}});
  // Without this, an error answer with a JSON body would pass for one with no features, and buscar
  // would log no warning.
  r.raise_for_status();
  return sugerencias_de(r.json());
}

std::vector<Sugerencia> buscar(std::string_view q, std::shared_ptr<hc::Transport> transport) {
  const std::string consulta = core::text::strip(q);
  if (core::text::length(consulta) < MIN_CARACTERES) return {};
  const std::string clave = clave_cache(consulta);
  // Stays null when the cache cannot be obtained, which skips the store below. When only the
  // stored value is unreadable it is already set, and the fresh list overwrites that entry.
  core::cache::Cache* cache = nullptr;
  try {
    cache = &core::cache::default_cache();
    if (const auto guardado = cache->get(clave)) return de_cache(*guardado);
  } catch (const std::exception& e) {
    // An unreadable cache only costs an outside call.
    core::log::warning_exc(logger(), "Caché de direcciones no disponible", e);
  }
  std::vector<Sugerencia> lista;
  try {
    lista = consultar_photon(consulta, std::move(transport));
  } catch (const std::exception& e) {
    logger()->warn("Photon: fallo en la consulta para '{}': {}", core::log::one_line(consulta), e.what());
    lista.clear();
  }
  try {
    // Serializing happens inside the try as well, so a failure here still returns the list already
    // fetched.
    if (cache) cache->set(clave, to_json(lista).dump(), CACHE_TTL);
  } catch (const std::exception& e) {
    core::log::warning_exc(logger(), "No se pudo guardar la consulta de direcciones en la caché", e);
  }
  return lista;
}

}  // namespace vel::ui::direcciones

namespace vel::ui {

core::http::Response direcciones_buscar(core::http::Request& request) {
  // A missing q becomes "", which is under the minimum length and gives an empty list without
  // touching the cache or the geocoder.
  const auto lista = direcciones::buscar(request.query.get("q", ""));
  return core::http::Response::json({{"resultados", direcciones::to_json(lista)}});
}

}  // namespace vel::ui
