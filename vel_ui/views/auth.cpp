#include "vel_ui/views/auth.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "vel_core/auth/auth.h"
#include "vel_core/auth/throttle.h"
#include "vel_core/errors.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/middleware/host.h"
#include "vel_core/text.h"
#include "vel_domain/models/perfil.h"
#include "vel_domain/services/identidad.h"
#include "vel_domain/tenancy.h"
#include "vel_ui/permisos.h"
#include "vel_ui/urls.h"
#include "vel_ui/views/pantalla.h"
#include "vel_ui/views/portal.h"

namespace vel::ui {

namespace http = core::http;
using nlohmann::json;

namespace {

constexpr std::string_view kPlantilla = "vel_ui/taller/entrar.html";

// The framework user of the profile; rebuilt from the profile when it is
// missing or inactive on this node (the profile is live and active here).
core::auth::User usuario_de(domain::PerfilUsuario& perfil) {
  if (const auto id = perfil.user.get()) {
    auto user = core::auth::User::objects().filter({{"pk", *id}}).first();
    if (user && user->is_active.get()) return std::move(*user);
  }
  domain::UsarTaller scope(perfil.taller.id());
  return domain::services::sincronizar_user_desde_perfil(perfil);
}

bool es_control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

bool es_letra(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme-and-host check of one spelling of the address.
bool destino_permitido(std::string_view url, std::string_view host, bool secure) {
  if (url.starts_with("///")) return false;
  std::string_view scheme;
  std::string_view rest = url;
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (!url.empty() && es_letra(url.front())) {
    const std::size_t colon = url.find(':');
    if (colon != std::string_view::npos) {
      bool is_scheme = true;
      for (char c : url.substr(0, colon))
        is_scheme = is_scheme && (es_letra(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
      if (is_scheme) {
        scheme = url.substr(0, colon);
        rest = url.substr(colon + 1);
      }
    }
  }
  std::string_view netloc;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    netloc = rest.substr(0, rest.find_first_of("/?#"));
  }
  // "http:/x" and "http:///x": a scheme without a host.
  if (!scheme.empty() && netloc.empty()) return false;
  if (!netloc.empty() && core::text::lower(netloc) != core::text::lower(host)) return false;
  std::string esquema = core::text::lower(scheme);
  if (esquema.empty() && !netloc.empty()) esquema = "http";
  if (esquema.empty()) return true;
  return secure ? esquema == "https" : (esquema == "http" || esquema == "https");
}

}  // namespace

// The shared sign-in counter (vel_core/auth/throttle.h), counted before the
// credentials are examined.
std::int64_t contar_intento(const std::string& clave, std::int64_t ventana_seg) {
  return core::auth::count_attempt(clave, std::chrono::seconds(ventana_seg));
}

void descontar_intento(const std::string& clave) { core::auth::uncount_attempt(clave); }

std::string clave_throttle(const http::Request& request, std::string_view identificador, std::string_view prefijo) {
  const std::string direccion = request.remote_addr.empty() ? "?" : request.remote_addr;
  std::string id = core::text::strip(identificador);
  try {
    id = domain::services::normalizar_telefono(id);
  } catch (const core::DomainError&) {
    // an alias (or anything else) counts as typed
  }
  return std::string(prefijo) + direccion + ":" + id;
}

bool destino_seguro(std::string_view url_original, const http::Request& request) {
  const std::string url = core::text::strip(url_original);
  if (url.empty()) return false;
  for (char c : url)
    if (es_control(c)) return false;
  const std::string host = core::middleware::request_host(request);
  std::string barras = url;
  for (char& c : barras)
    if (c == '\\') c = '/';
  return destino_permitido(url, host, request.is_secure()) && destino_permitido(barras, host, request.is_secure());
}

http::Response entrar(const core::templates::Engine& engine, http::Request& request) {
  if (core::auth::is_authenticated(request)) return http::Response::redirect("/");
  // No sync indicator here: its fragment is for signed-in staff, and its
  // answer to a visitor would send the sign-in page to itself.
  json contexto = {{"titulo", "Entrar"}, {"sync_ui_activo", false}};
  try {
    contexto["csrf_token"] = core::middleware::csrf_token(request);
  } catch (const std::logic_error&) {
    // outside the pipeline: no CSRF middleware
  }
  if (request.method != "POST") {
    contexto["next"] = request.query.get("next", "");
    return render_page(engine, request, kPlantilla, std::move(contexto));
  }

  const std::string telefono = core::text::strip(request.form.get("telefono", ""));
  const std::string password = request.form.get("password", "");
  const std::string next_enviado = request.form.get("next", "");
  contexto["telefono"] = telefono;
  contexto["next"] = next_enviado;

  const std::string clave = clave_throttle(request, telefono);
  if (contar_intento(clave) > MAX_INTENTOS) {
    descontar_intento(clave);
    contexto["error"] = ERROR_THROTTLE;
    return render_page(engine, request, kPlantilla, std::move(contexto));
  }
  // One query over every live workshop and at most one hash verification
  // per matching profile (a dummy one when none matches), however many
  // workshops the installation holds; the workshop follows from the profile.
  std::optional<domain::PerfilUsuario> perfil = domain::services::autenticar_por_telefono(telefono, password);
  if (!perfil || !perfil_admitido(*perfil)) {
    contexto["error"] = ERROR_CREDENCIALES;
    return render_page(engine, request, kPlantilla, std::move(contexto));
  }

  core::auth::clear_attempts(clave);
  core::auth::User user = usuario_de(*perfil);
  core::auth::login(request, user);
  if (perfil->rol.get() == domain::Rol::cliente)
    return http::Response::redirect(url_o(request, "portal:inicio", "/portal/"));
  const std::string destino = !next_enviado.empty() ? next_enviado : request.query.get("next", "");
  return http::Response::redirect(destino_seguro(destino, request) ? core::text::strip(destino) : "/");
}

http::Response salir(http::Request& request) {
  core::auth::logout(request);
  return http::Response::redirect(url_o(request, "vel_ui:entrar", "/entrar/"));
}

}  // namespace vel::ui
