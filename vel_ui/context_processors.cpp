#include "vel_ui/context_processors.h"

#include <array>
#include <chrono>
#include <exception>
#include <utility>

#include "vel_core/auth/auth.h"
#include "vel_core/cache/cache.h"
#include "vel_core/db/registry.h"
#include "vel_core/db/transaction.h"
#include "vel_core/http/request.h"
#include "vel_core/log.h"
#include "vel_core/settings.h"
#include "vel_core/storage/storage.h"
#include "vel_domain/models/branding.h"
#include "vel_domain/tenancy.h"
#include "vel_ui/tenant.h"

namespace vel::ui {

namespace http = vel::core::http;
using nlohmann::json;

namespace {

// Both processors of one render ask for the workshop; it is resolved once
// per request and kept on it.
constexpr std::string_view kTallerDelMarco = "vel_ui.taller_marco";

http::Request* peticion(const std::any& request) {
  const auto* held = std::any_cast<http::Request*>(&request);
  return held != nullptr ? *held : nullptr;
}

// Runs a read of the page shell. Inside the request's transaction a
// savepoint keeps a failed read from spoiling it (on PostgreSQL the whole
// transaction would be lost, and the page with it); outside one no
// transaction is opened.
template <class F>
auto leer_para_el_marco(const core::orm::Meta& meta, F&& leer) {
  const std::string alias = core::db::alias_for(meta.label, core::db::Operation::read);
  const std::string_view a = alias.empty() ? std::string_view("default") : std::string_view(alias);
  if (core::db::in_transaction(a)) {
    core::db::Atomic savepoint(a);
    return std::forward<F>(leer)();
  }
  return std::forward<F>(leer)();
}

// The frame's workshop. A failed read is logged and the page is rendered
// without a workshop: the frame never breaks a page (the legal pages and
// the error pages included).
std::optional<domain::Taller> taller_del_marco(const std::any& request) {
  http::Request* req = peticion(request);
  if (req == nullptr) return std::nullopt;
  if (const auto* guardado = req->attributes.get<std::optional<domain::Taller>>(kTallerDelMarco)) return *guardado;
  std::optional<domain::Taller> taller;
  try {
    taller = leer_para_el_marco(domain::Taller::model_meta(), [&] { return taller_de_request(*req, false); });
  } catch (const std::exception& e) {
    core::log::warning_exc(core::log::get("vel_ui.marco"), "No se pudo leer el taller del marco de la página", e);
  }
  req->attributes.set(std::string(kTallerDelMarco), taller);
  return taller;
}

// The stored image's address; any failure is logged and gives none.
std::optional<std::string> buscar_url(const domain::Taller& taller, std::string_view destino) {
  const auto buscar = [&]() -> std::optional<std::string> {
    domain::UsarTaller scope(taller.id.get());
    const std::optional<std::string> fichero = domain::imagen_branding(taller.id.get(), destino);
    if (!fichero || fichero->empty()) return std::nullopt;
    return core::storage::default_storage()->url(*fichero);
  };
  try {
    return leer_para_el_marco(domain::AsignacionBranding::model_meta(), buscar);
  } catch (const std::exception& e) {
    core::log::warning_exc(core::log::get("vel_ui.branding"),
                           "Imagen de branding '" + std::string(destino) + "' sin dirección", e);
    return std::nullopt;
  }
}

json o_null(const std::optional<std::string>& valor) { return valor ? json(*valor) : json(nullptr); }

}  // namespace

std::string clave_cache_branding(const core::Uuid& taller, std::string_view destino) {
  return "vel-branding-" + taller.str() + "-" + std::string(destino);
}

std::optional<std::string> url_branding(const std::optional<domain::Taller>& taller, std::string_view destino) {
  if (!taller) return std::nullopt;
  const std::string clave = clave_cache_branding(taller->id.get(), destino);
  core::cache::Cache& cache = core::cache::default_cache();
  if (const auto guardada = cache.get(clave)) {
    if (guardada->empty()) return std::nullopt;
    return *guardada;
  }
  std::optional<std::string> url = buscar_url(*taller, destino);
  cache.set(clave, url.value_or(""), std::chrono::seconds(BRANDING_CACHE_SEGUNDOS));
  return url;
}

core::templates::ContextProcessor taller_actual(const core::Settings& settings) {
  // Settings do not change while the program runs: read once.
  const bool sync_ui_activo = settings.flag("VEL_OUTBOX_ACTIVO");
  const std::string app_version = settings.str("VEL_VERSION");
  const std::string app_entorno = settings.str("VEL_ENTORNO");
  return [=](json& context, const std::any& request) {
    const std::optional<domain::Taller> taller = taller_del_marco(request);
    context["taller_actual"] = taller ? taller->to_json() : json(nullptr);
    context["sync_ui_activo"] = sync_ui_activo;
    // The indicator asks a staff route: on the sign-in page it would only
    // earn a redirect to the sign-in page itself.
    // The guard reads the flag per request; so does this.
    const http::Request* req = peticion(request);
    context["con_indicador_sync"] =
        sync_ui_activo && (!core::settings().flag("VEL_REQUIERE_LOGIN") ||
                           (req != nullptr && core::auth::is_authenticated(*req)));
    context["app_version"] = app_version;
    context["app_entorno"] = app_entorno;
  };
}

core::templates::ContextProcessor branding() {
  return [](json& context, const std::any& request) {
    const std::optional<domain::Taller> taller = taller_del_marco(request);
    context["logo_web_url"] = o_null(url_branding(taller, domain::DestinoBranding::logo_web));
    context["favicon_url"] = o_null(url_branding(taller, domain::DestinoBranding::favicon));
    context["icono_movil_url"] = o_null(url_branding(taller, domain::DestinoBranding::icono_movil));
  };
}

void registrar_context_processors(core::templates::Engine& engine, const core::Settings& settings) {
  engine.add_context_processor(taller_actual(settings));
  engine.add_context_processor(branding());
}

}  // namespace vel::ui
