/*
 * Turns each call of the sync protocol into one HTTP exchange and each unusable outcome into an
 * exception. The calls to the cloud all go through peticion, which checks the address, adds the
 * workshop and token headers, sends through enviar and hands back parsed JSON; the public methods
 * then check the members they need before reading them. The two byte transfers skip peticion and
 * use a signed address obtained beforehand from url_subida_foto or url_descarga_foto. Linking a
 * device builds a temporary transport just to ask whose token it is.
 */
#include "vel_api/transporte.h"

#include <cctype>
#include <exception>
#include <limits>
#include <utility>

namespace vel::api {

namespace hc = core::httpclient;

namespace {

std::string sin_blancos(std::string_view s) {
  const auto blanco = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blanco(s.front())) s.remove_prefix(1);
  while (!s.empty() && blanco(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The type test must come before get_ref, which throws nlohmann's own type error on a mismatch;
// callers count on a plain false so that they can raise ErrorTransporte.
bool texto_no_vacio(const nlohmann::json& cuerpo, const char* miembro) {
  if (!cuerpo.is_object()) return false;
  const auto it = cuerpo.find(miembro);
  return it != cuerpo.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The reply's text form for the messages of an incomplete reply.
std::string texto(const nlohmann::json& cuerpo) {
  // The replace handler keeps dump from throwing on invalid UTF-8, so describing one failure
  // cannot raise a different one.
  return cuerpo.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Sends one request; every client failure becomes ErrorTransporte with
// `prefijo` followed by the client's text (which holds no query).
template <class F>
hc::Response enviar(F&& f, const std::string& prefijo) {
  try {
    return std::forward<F>(f)();
  } catch (const hc::Error& e) {
    throw ErrorTransporte(prefijo + e.what());
  } catch (const ErrorTransporte&) {
    // Rethrown untouched: ErrorTransporte is itself a std::exception, so the handler below would
    // add the prefix and flatten a derived type such as ErrorTokenRequerido.
    throw;
  } catch (const std::exception& e) {
    throw ErrorTransporte(prefijo + e.what());
  }
}

std::string minusculas(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char, which bytes above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool host_loopback(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted decimal, four parts of digits.
  if (!host.starts_with("127.")) return false;
  int partes = 2;
  bool digito = false;
  for (char c : host.substr(4)) {
    if (c == '.') {
      if (!digito) return false;
      ++partes;
      digito = false;
    } else if (c >= '0' && c <= '9') {
      digito = true;
    } else {
      return false;
    }
  }
  // The digit test covers the last part, which no dot closes: "127.0.0." reaches four parts but is
  // refused.
  return digito && partes == 4;
}

}  // namespace

bool url_cloud_segura(std::string_view url) {
  const std::string u = minusculas(sin_blancos(url));
  if (u.starts_with("https://")) return u.size() > 8;
  if (!u.starts_with("http://")) return false;
  std::string_view resto = std::string_view(u).substr(7);
  std::string_view autoridad = resto.substr(0, resto.find_first_of("/?#"));
  // Credentials before the host are not the host.
  if (const auto arroba = autoridad.rfind('@'); arroba != std::string_view::npos) autoridad.remove_prefix(arroba + 1);
  std::string_view host = autoridad;
  if (host.starts_with("[")) {
    // A bracketed IPv6 host contains colons, so it is cut after "]" and not at the first colon:
    // "[::1]:8000" gives "[::1]". Without a closing bracket the whole text stays and matches no
    // loopback name.
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host_loopback(host);
}

void exigir_url_cloud_segura(std::string_view url) {
  if (!url_cloud_segura(url)) throw ErrorURLInsegura(std::string(MENSAJE_URL_INSEGURA));
}

nlohmann::json CambioPush::to_json() const {
  return {{"client_change_id", client_change_id}, {"entidad", entidad}, {"op", op}, {"payload", payload}};
}

TransporteHTTP::TransporteHTTP(std::string_view base_url, std::string taller_id, std::string_view token,
                               OpcionesTransporte opciones)
    : taller_id_(std::move(taller_id)), token_(sin_blancos(token)), opciones_(std::move(opciones)) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // The routes passed to peticion start with "/", so a slash kept here would be doubled in the
  // joined address.
  base_url_ = std::string(base_url);
}

hc::Client TransporteHTTP::cliente() const {
  // With redirects off, a 3xx reply comes back as it is and fails the ok() checks, so the token is
  // not carried on to an address that url_cloud_segura has not seen.
  return hc::Client({.timeouts = opciones_.timeouts, .follow_redirects = false},
                    opciones_.conector ? opciones_.conector : hc::curl_transport());
}

nlohmann::json TransporteHTTP::peticion(std::string_view metodo, std::string_view ruta, const hc::Params& query,
                                        const nlohmann::json* cuerpo) const {
  exigir_url_cloud_segura(base_url_);
  hc::Request req{.method = std::string(metodo), .url = hc::with_query(base_url_ + std::string(ruta), query)};
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (!taller_id_.empty()) req.headers.emplace_back("X-Taller-Id", taller_id_);
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  if (cuerpo) req.body = cuerpo->dump();

  const std::string donde = std::string(metodo) + " " + std::string(ruta);
  // The request is moved into the client, which works because enviar calls the function once; a
  // repeated call would send an emptied request.
  const hc::Response r = enviar([&] { return cliente().send(std::move(req)); }, "Fallo de red en " + donde + ": ");
  // Tested before the general status check, which would otherwise report a 401 as a plain
  // ErrorTransporte and hide that a new token is needed.
  if (r.status == 401) throw ErrorTokenRequerido(std::string(MENSAJE_TOKEN_REQUERIDO));
  if (!r.ok()) throw ErrorTransporte("El cloud respondió " + std::to_string(r.status) + " a " + donde);
  // The false argument makes parse return a discarded value instead of throwing, so bad JSON, an
  // empty body included, leaves as ErrorTransporte.
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_discarded()) throw ErrorTransporte("Respuesta no-JSON del cloud en " + donde);
  return j;
}

nlohmann::json TransporteHTTP::push(const std::vector<CambioPush>& cambios) {
  nlohmann::json cuerpo{{"cambios", nlohmann::json::array()}};
  for (const auto& c : cambios) cuerpo["cambios"].push_back(c.to_json());
  nlohmann::json r = peticion("POST", "/sync/push", {}, &cuerpo);
  if (!r.is_object() || !r.contains("resultados") || !r["resultados"].is_array())
    throw ErrorTransporte("Respuesta de push sin lista 'resultados': " + texto(r));
  // The explicit move is needed to avoid a copy, since the returned value is a member of r and not
  // r itself.
  return std::move(r["resultados"]);
}

RespuestaPull TransporteHTTP::pull(std::int64_t desde) {
  nlohmann::json r = peticion("GET", "/sync/pull", {{"desde", std::to_string(desde)}});
  // A cursor that is text, a fraction or a boolean is as invalid as a missing one.
  const bool valida =
      r.is_object() && r.contains("cambios") && r["cambios"].is_array() && r.contains("cursor") &&
      r["cursor"].is_number_integer() &&
      (r["cursor"].is_number_unsigned()
           ? r["cursor"].get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
           : true);
  // A cursor of 9223372036854775807 passes; one more parses as unsigned, exceeds the int64 range
  // and is refused here instead of wrapping to a negative number below.
  if (!valida) throw ErrorTransporte("Respuesta de pull inválida (cambios/cursor): " + texto(r));
  return {.cambios = std::move(r["cambios"]), .cursor = r["cursor"].get<std::int64_t>()};
}

std::string TransporteHTTP::quien_soy() {
  const nlohmann::json r = peticion("GET", "/sync/quien-soy");
  // r is const, and operator[] on a const object must not be given a missing key, so this check
  // has to precede the read.
  if (!texto_no_vacio(r, "taller_id")) throw ErrorTransporte("Respuesta de quien-soy sin 'taller_id': " + texto(r));
  return r["taller_id"].get<std::string>();
}

std::string TransporteHTTP::url_subida_foto(const std::string& key) {
  const nlohmann::json cuerpo{{"key", key}};
  const nlohmann::json r = peticion("POST", "/sync/fotos/url-subida", {}, &cuerpo);
  if (!texto_no_vacio(r, "url")) throw ErrorTransporte("Respuesta de url-subida sin 'url': " + texto(r));
  return r["url"].get<std::string>();
}

std::string TransporteHTTP::url_descarga_foto(const std::string& key) {
  const nlohmann::json r = peticion("GET", "/sync/fotos/url-descarga", {{"key", key}});
  if (!texto_no_vacio(r, "url")) throw ErrorTransporte("Respuesta de url-descarga sin 'url': " + texto(r));
  return r["url"].get<std::string>();
}

void TransporteHTTP::subir_bytes(const std::string& url, const std::string& datos, std::string_view content_type) {
  // The signed address is the credential: no workshop header, no token.
  hc::Request req{.method = "PUT", .url = url, .headers = {{"Content-Type", std::string(content_type)}}, .body = datos};
  const hc::Response r = enviar([&] { return cliente().send(std::move(req)); }, "Fallo de red subiendo el fichero: ");
  if (!r.ok()) throw ErrorTransporte("S3 respondió " + std::to_string(r.status) + " al subir el fichero");
}

std::string TransporteHTTP::descargar_bytes(const std::string& url) {
  hc::Request req{.method = "GET", .url = url};
  hc::Response r = enviar([&] { return cliente().send(std::move(req)); }, "Fallo de red descargando el fichero: ");
  if (!r.ok()) throw ErrorTransporte("S3 respondió " + std::to_string(r.status) + " al descargar el fichero");
  return std::move(r.body);
}

std::string vincular_token(std::string_view base_url, std::string_view token, OpcionesTransporte opciones) {
  const std::string base = sin_blancos(base_url);
  if (base.empty()) throw ErrorSinURL("No hay servidor configurado (SYNC_REMOTE_URL vacío).");
  exigir_url_cloud_segura(base);
  const std::string t = sin_blancos(token);
  if (t.empty()) throw ErrorTokenRequerido("Token vacío.");
  // The workshop id is left empty because it is what the call asks for; the cloud must derive it
  // from the token alone.
  return TransporteHTTP(base, "", t, std::move(opciones)).quien_soy();
}

}  // namespace vel::api
