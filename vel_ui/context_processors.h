#pragma once
// The page shell's context processors: every staff and portal page gets the
// request's workshop, the deployment flags and the addresses of the
// workshop's branding images.
//
//   taller_actual: taller_actual (the workshop's fields, or null), sync_ui_activo
//                  (VEL_OUTBOX_ACTIVO), con_indicador_sync (sync_ui_activo and a
//                  request that may ask the indicator's fragment), app_version
//                  (VEL_VERSION), app_entorno (VEL_ENTORNO)
//   branding:      logo_web_url, favicon_url, icono_movil_url (the address of
//                  the image assigned to that destination, or null)
//
// Both resolve the workshop with taller_de_request(exigir = false), which
// never refuses: a request that several workshops could own shows the first
// one in its frame, whatever the screen itself decides. A database error on
// that read is logged and the page is rendered without a workshop.
#include <any>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vel_core/settings.h"
#include "vel_core/templates/engine.h"
#include "vel_domain/models/taller.h"

namespace vel::ui {

// Branding addresses are cached per workshop and destination under
// "vel-branding-{taller id}-{destino}" ('' = no image) for this long.
inline constexpr int BRANDING_CACHE_SEGUNDOS = 60;

std::string clave_cache_branding(const core::Uuid& taller, std::string_view destino);

// The address of the image assigned to `destino` for the workshop, through
// the default cache: a plain media address or a signed one in object
// storage. None without a workshop, without an assigned image, or when
// anything goes wrong while finding it (a page never breaks for an image).
std::optional<std::string> url_branding(const std::optional<domain::Taller>& taller, std::string_view destino);

// The processors, with the deployment flags of `settings`; the request they
// receive holds an http::Request* (nothing outside a request: no workshop).
core::templates::ContextProcessor taller_actual(const core::Settings& settings);
core::templates::ContextProcessor branding();

// Adds taller_actual and then branding to the engine.
void registrar_context_processors(core::templates::Engine& engine, const core::Settings& settings);

}  // namespace vel::ui
