#pragma once
// The parts shop's public plate search: a best-effort extra that only the
// desktop calls, cached under the provider tag PROVEEDOR_TRODO. Never raises
// to its caller.
//
// Settings: VEL_TRODO_URL (the shop's home address); VEL_TRODO_BETA and
// VEL_OUTBOX_ACTIVO must both be on for the search to call out.
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vel_core/httpclient/client.h"
#include "vel_domain/models/consulta_matricula.h"
#include "vel_domain/models/taller.h"

namespace vel::domain::services {

inline constexpr std::string_view kUrlTrodoPorDefecto = "https://www.trodo.es";

// VEL_TRODO_URL, without a trailing "/".
std::string base_trodo();

// The search of the normalised plate to the shop's parsed JSON answer.
// Raises on any failure.
using TransporteTrodo = std::function<nlohmann::json(const std::string& matricula_norm)>;

// The real search: one client keeping the shop's session cookies and
// following redirects; the home page first (its failure ignored), then
// /rest/V1/partfinder/search/ES/{plate}/1.
TransporteTrodo transporte_trodo_http(
    core::httpclient::Timeouts timeouts = core::httpclient::Timeouts::all(std::chrono::seconds(10)));

// The cached answer of the workshop for the plate (its mapping may be none),
// else the shop's answer when it names a make, cached. Without a transport
// the shop is called only on the desktop (see above); a given transport is
// always called.
std::optional<DatosVehiculo> consultar_trodo(std::string_view matricula, const Taller& taller,
                                             const TransporteTrodo& transporte = {});

// The normalised data of the shop's answer; none without make and VIN.
std::optional<DatosVehiculo> mapear_trodo(const nlohmann::json& respuesta);

}  // namespace vel::domain::services
