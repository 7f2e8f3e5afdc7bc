#pragma once
// Address suggestions for the customer forms: while the address is typed the
// page asks `direcciones_buscar` ("api/direcciones/?q=…") and fills address,
// postcode, municipality and province with the chosen suggestion.
//
// The answer comes from the shared cache or from an open geocoder that speaks
// the Photon search interface over OpenStreetMap data (no key), restricted to
// Spain. Suggestions are a convenience: any failure of the geocoder gives an
// empty list (logged once and cached like any other answer), never an error.
//
// Setting VEL_PHOTON_URL: the geocoder's base address (default the public
// Photon instance); the search path "/api/" is appended.
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_core/httpclient/client.h"

namespace vel::ui::direcciones {

// Longitude min, latitude min, longitude max, latitude max: Spain with the
// Balearic and Canary Islands, Ceuta and Melilla.
inline constexpr std::string_view BBOX_ESPANA = "-18.2,27.6,4.4,43.8";
inline constexpr std::chrono::seconds CACHE_TTL{86'400};
inline constexpr std::string_view CACHE_PREFIJO = "dir_photon:";
// The whole outside request.
inline constexpr std::chrono::seconds TIMEOUT{4};
// Asked of the geocoder and applied again after removing duplicates.
inline constexpr int LIMITE = 5;
// Shorter queries (in characters) are answered at once with no suggestions.
inline constexpr std::size_t MIN_CARACTERES = 3;
inline constexpr std::string_view URL_PHOTON_POR_DEFECTO = "https://photon.komoot.io";

struct Sugerencia {
  std::string direccion;  // street and number
  std::string cp;
  std::string municipio;
  std::string provincia;

  bool operator==(const Sugerencia&) const = default;
};

nlohmann::json to_json(const Sugerencia& s);
nlohmann::json to_json(const std::vector<Sugerencia>& lista);

// The cache key of a query: the prefix and the query lower-cased, decomposed
// (NFD), without non-ASCII characters, its words joined with "_"
// ("  Calle  Ñandú " -> "dir_photon:calle_nandu").
std::string clave_cache(std::string_view consulta);

// The suggestions of a Photon GeoJSON answer, in its order, without repeated
// address|postcode|municipality, at most LIMITE.
std::vector<Sugerencia> sugerencias_de(const nlohmann::json& geojson);

// The geocoder's search address: VEL_PHOTON_URL + "/api/".
std::string url_busqueda();

// Asks the geocoder for `consulta` (already trimmed). hc::Error or a JSON
// parse error on failure. Without a transport, libcurl.
std::vector<Sugerencia> consultar_photon(std::string_view consulta,
                                         std::shared_ptr<core::httpclient::Transport> transport = nullptr);

// The suggestions for a typed query: none under MIN_CARACTERES characters;
// else the cached list, or the geocoder's (empty on failure, with a warning on
// "vel_ui.direcciones"), stored for CACHE_TTL. Never throws.
std::vector<Sugerencia> buscar(std::string_view q, std::shared_ptr<core::httpclient::Transport> transport = nullptr);

}  // namespace vel::ui::direcciones

namespace vel::ui {

// GET "api/direcciones/?q=…": always 200 {"resultados": [...]}.
core::http::Response direcciones_buscar(core::http::Request& request);

}  // namespace vel::ui
