#pragma once
// The synchronisation API under /sync/, served by the cloud: push, pull,
// who-am-I and the signed file addresses. Plain JSON endpoints outside the
// staff login and CSRF: every access decision is the device-token check
// below.
//
// Workshop of a request: with VEL_SYNC_REQUIERE_TOKEN on (always in the
// cloud) the device of the "Authorization: Bearer <token>" header alone
// decides it, X-Taller-Id being ignored, so no token reaches another
// workshop; with it off (desktop, test deployment) it is the X-Taller-Id
// header and no token is checked. Authorisation errors answer `detail`
// (401, or 503 when the database failed during the lookup, which is never a
// dead token); every other error answers `detalle`.
#include <cstdint>
#include <exception>
#include <optional>

#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_core/http/router.h"
#include "vel_core/uuid.h"

namespace vel::api {

// Largest push batch.
inline constexpr std::size_t kMaxCambiosPush = 500;
// Largest pull page, also the page size when `limite` is absent or unusable.
inline constexpr std::int64_t kMaxLimitePull = 500;

inline constexpr std::string_view DETALLE_TOKEN_INVALIDO = "token de dispositivo requerido o inválido";
inline constexpr std::string_view DETALLE_FALLO_TOKEN =
    "fallo temporal al verificar el token de dispositivo (reintenta)";
inline constexpr std::string_view DETALLE_FALTA_TENANT = "Falta el tenant (cabecera X-Taller-Id).";
inline constexpr std::string_view DETALLE_FALTA_TENANT_TOKEN = "Falta el tenant (token de dispositivo).";
inline constexpr std::string_view DETALLE_DESDE = "El parámetro 'desde' debe ser un entero.";
inline constexpr std::string_view DETALLE_FALTA_KEY = "Falta la clave del fichero ('key').";
inline constexpr std::string_view DETALLE_SIN_STORAGE = "El object storage no está configurado en este servidor.";
inline constexpr std::string_view DETALLE_SIN_FICHERO = "No hay un fichero con esa clave para este taller.";

// The setting VEL_SYNC_REQUIERE_TOKEN.
bool token_requerido();

// The token of "Authorization: Bearer <token>" (exactly that prefix, the rest
// trimmed); none for any other header or none.
std::optional<std::string> token_de(const core::http::Request& request);

struct Autorizacion {
  std::optional<core::Uuid> taller{};
  // Set when the request is refused: the ready 401 or 503 reply.
  std::optional<core::http::Response> rechazo{};
};

// The workshop of the request, or its refusal. The device lookup runs at
// most once per request; its result is kept on the request.
Autorizacion resolver_tenant_autorizado(core::http::Request& request);

// After a pull page, with tokens required: raises the request's device's
// ultimo_pull_seq to `desde` (never lowers it). Failures are ignored.
void registrar_cursor_pull(core::http::Request& request, std::int64_t desde);

// The 503 reply of a failed token verification, logged with `error`.
core::http::Response respuesta_error_infraestructura(const std::exception& error);

core::http::Response push(core::http::Request& request);
core::http::Response pull(core::http::Request& request);
core::http::Response quien_soy(core::http::Request& request);
core::http::Response foto_url_subida(core::http::Request& request);
core::http::Response foto_url_descarga(core::http::Request& request);

// The route table, namespace "vel_api", no trailing slashes: push, pull,
// quien-soy, fotos/url-subida, fotos/url-descarga.
core::http::Routes urls();

}  // namespace vel::api
