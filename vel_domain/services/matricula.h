#pragma once
// The paid plate-lookup web service, billed to each workshop's own account,
// with a permanent per-workshop cache (ConsultaMatricula) so that a plate is
// never paid twice. Never raises to its caller: every failure ends in none.
//
// Settings: VEL_MATRICULA_URL (the service's base address),
// VEL_MATRICULA_USERNAME (the user name of workshops without their own).
// The user name is a credential: it travels only in the request's query and
// never reaches a log line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vel_core/httpclient/client.h"
#include "vel_core/log.h"
#include "vel_domain/models/consulta_matricula.h"
#include "vel_domain/models/taller.h"

namespace vel::domain::services {

// The service's free test plate for Spain.
inline constexpr std::string_view MATRICULA_PRUEBA = "5428GXS";
// Provider tags of the cache rows.
inline constexpr std::string_view PROVEEDOR_MATRICULA = "servicio-matricula";
inline constexpr std::string_view PROVEEDOR_TRODO = "tienda-recambios";
inline constexpr std::string_view kUrlMatriculaPorDefecto = "https://www.regcheck.org.uk";
// The longest plate the cache holds; longer ones are never looked up.
inline constexpr std::size_t kMatriculaMax = 15;

// VEL_MATRICULA_URL followed by /api/reg.asmx/CheckSpain.
std::string url_check_spain();

// Upper case, every blank and hyphen removed.
std::string normalizar_matricula(std::string_view matricula);

// The workshop's matriculaapi_usuario trimmed, else VEL_MATRICULA_USERNAME
// trimmed, else empty (no paid lookup).
std::string usuario_api(const Taller& taller);

// The call to the service: (address, query parameters) to the vehicle object
// of the answer. Raises on any failure.
using TransporteMatricula =
    std::function<nlohmann::json(const std::string& url, const core::httpclient::Params& params)>;

// The real call: HTTP GET with the parameters, an answer outside 2xx a
// failure, the vehicle JSON taken from the first non-empty vehicleJson
// element of the XML answer (none: an empty object).
TransporteMatricula transporte_matricula_http(
    core::httpclient::Timeouts timeouts = core::httpclient::Timeouts::all(std::chrono::seconds(10)));

// The cached answer of the workshop for the plate, else (with a user name)
// the service's answer, cached; none when there is no plate, no user name,
// no usable answer or the call fails (logged as a warning).
std::optional<DatosVehiculo> consultar_matricula(std::string_view matricula, const Taller& taller,
                                                 const TransporteMatricula& transporte = {});

// The normalised data of the service's vehicle object (non-objects give
// empty data).
DatosVehiculo mapear_respuesta(const nlohmann::json& obj);

namespace lectura {
// Unwrapped text: an object gives its CurrentTextValue's text, anything else
// its own text form; trimmed; empty for null or absent.
std::string texto(const nlohmann::json& valor);
// The text form of the value (strings as they are, null empty, other values
// as JSON).
std::string forma_texto(const nlohmann::json& valor);
// The text form, trimmed, read as a base-10 integer; none otherwise.
std::optional<std::int64_t> entero(const nlohmann::json& valor);
// The fuel code of a label, `otro` turned into empty.
std::string combustible(std::string_view etiqueta);
}  // namespace lectura

namespace detail {
// The first row of the current workshop's cache for (plate, provider),
// oldest first.
std::optional<ConsultaMatricula> cache_mas_antigua(const std::string& matricula, std::string_view proveedor);
// Saves a cache row in a savepoint of its own, validated first: a failure is
// logged and never spoils the caller's transaction. False when not saved.
bool guardar_cache(const Taller& taller, const std::string& matricula, const nlohmann::json& payload,
                   std::string_view proveedor, const std::shared_ptr<spdlog::logger>& logger);
}  // namespace detail

}  // namespace vel::domain::services
