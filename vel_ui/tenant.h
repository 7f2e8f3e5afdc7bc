#pragma once
// The workshop of a request: the one place where a view obtains it.
#include <optional>
#include <string_view>

#include "vel_core/http/request.h"
#include "vel_domain/models/taller.h"

namespace vel::ui {

inline constexpr std::string_view ERROR_TALLER_AMBIGUO =
    "No se puede determinar el taller de la petición: hay varios y no está autenticada.";

// The workshop the tenant middleware set from the signed-in profile; else
// the only live workshop; nothing when there is none. With several live
// workshops: core::PermissionDenied (403) when `exigir` and
// VEL_REQUIERE_LOGIN are on, otherwise the first of them (with `exigir`
// false it never raises: the page-shell processors).
std::optional<domain::Taller> taller_de_request(const core::http::Request& request, bool exigir = true);

}  // namespace vel::ui
