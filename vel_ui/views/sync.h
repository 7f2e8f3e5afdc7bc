#pragma once
// The desktop's synchronisation indicator: its status fragment, a pass on
// demand and the linking of the device token. In the cloud the three routes
// render the fragment without status and do nothing.
//
// A pass asked for from a screen, and the linking that runs one, work on a
// thread of their own and are waited for: the request's transaction (read
// only until its first write) never holds the database while the pass talks
// to the cloud, the pass commits its own writes, and the status shown is
// read after them.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_core/uuid.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

inline constexpr std::string_view PLANTILLA_SYNC_ESTADO = "vel_ui/taller/_sync_estado.html";

inline constexpr std::string_view MSG_TOKEN_VACIO = "Pega un token antes de guardar.";
inline constexpr std::string_view MSG_TOKEN_SIN_URL = "Configura primero la URL del servidor (SYNC_REMOTE_URL).";
inline constexpr std::string_view MSG_TOKEN_INVALIDO = "Token inválido o revocado.";
inline constexpr std::string_view MSG_TOKEN_SIN_CONEXION = "No se pudo contactar con el servidor; reintenta.";
inline constexpr std::string_view MSG_TOKEN_OTRO_TALLER = "Este token pertenece a OTRO taller: no se ha guardado.";
inline constexpr std::string_view MSG_TOKEN_GUARDADO = "Token guardado.";
inline constexpr std::string_view MSG_TOKEN_PRIMERA = "Token guardado; sincronizando por primera vez…";
inline constexpr std::string_view MSG_TOKEN_ERROR = "No se pudo guardar el token (error interno).";

// The status mapping of the indicator for the request (estado_sync of its
// workshop, else of the first linked LocalSyncState), or null: always null
// in the cloud (VEL_OUTBOX_ACTIVO off).
nlohmann::json _estado_sync_ctx(const core::http::Request& request);

core::http::Response sync_estado(const Engine& engine, core::http::Request& request);
core::http::Response sync_ahora(const Engine& engine, core::http::Request& request);
core::http::Response sync_token_guardar(const Engine& engine, core::http::Request& request);

void rutas_sync(Pantallas& p);

}  // namespace vel::ui
