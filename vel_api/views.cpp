/*
 * Answers the cloud side of the sync protocol: applying pushed changes, paging out later ones,
 * naming the token's workshop and signing file addresses. The route table wraps each view with a
 * method check and the server's database selection. Every view first resolves the workshop through
 * resolver_tenant_autorizado, and reads a body or query only after that. The device found for a
 * token is remembered on the request, so later steps of the same request, such as signing or
 * recording the pull cursor, reuse it without another lookup.
 */
#include "vel_api/views.h"

#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "vel_api/aplicar.h"
#include "vel_api/cambios.h"
#include "vel_api/enrutado.h"
#include "vel_api/ficheros.h"
#include "vel_api/models.h"
#include "vel_core/db/db.h"
#include "vel_core/log.h"
#include "vel_core/settings.h"
#include "vel_core/storage/storage.h"
#include "vel_core/text.h"

namespace vel::api {

namespace http = core::http;
using core::Uuid;
using nlohmann::json;

namespace {

// Key of the remembered device lookup on the request.
constexpr std::string_view kDispositivo = "vel_api.dispositivo";
// Nesting accepted in a request body; deeper bodies are refused as malformed.
constexpr std::size_t kMaxProfundidad = 64;
constexpr std::size_t kMaxEntidad = 80;

using Recordado = std::shared_ptr<const std::optional<DispositivoSync>>;

// These replies carry their text under "detalle", whereas refusals over the token, content type,
// malformed JSON or method use "detail"; a client that shows the message has to know both.
http::Response error(std::string_view detalle, int status) {
  return http::Response::json(json{{"detalle", std::string(detalle)}}, status);
}

http::Response no_autorizado() {
  return http::Response::json(json{{"detail", std::string(DETALLE_TOKEN_INVALIDO)}}, 401);
}

// The device of the request's token, looked up once; ErrorInfraestructuraSync
// when the database fails (not remembered, so a retry looks again).
const std::optional<DispositivoSync>& dispositivo_de(http::Request& request) {
  // The first dereference opens the shared pointer, the second the optional. An empty optional is
  // a remembered answer too, so an unknown token is not looked up twice.
  if (const auto* r = request.attributes.get<Recordado>(kDispositivo)) return **r;
  const auto token = token_de(request);
  std::optional<DispositivoSync> dispositivo;
  if (token) {
    // In a savepoint of its own: a failed lookup must not leave the
    // request's transaction aborted, so the 503 reply still gets out.
    core::db::Atomic savepoint(core::db::alias_for(DispositivoSync::model_meta().label, core::db::Operation::write));
    dispositivo = DispositivoSync::verificar_por_token(*token);
  }
  auto encontrado = std::make_shared<const std::optional<DispositivoSync>>(std::move(dispositivo));
  request.attributes.set<Recordado>(std::string(kDispositivo), encontrado);
  // The reference must point into what the request holds, since the local pointer ends here; it
  // stays good while the request keeps this attribute.
  return **request.attributes.get<Recordado>(kDispositivo);
}

// The body the toolkit refuses: 415 for another content type, 400 for text
// that is not JSON.
struct CuerpoJson {
  // Holds null when rechazo is set, so rechazo has to be checked first.
  json valor;
  std::optional<http::Response> rechazo{};
};

CuerpoJson leer_json(const http::Request& request) {
  const std::string tipo = request.headers.value("Content-Type");
  // Parameters are cut off before comparing: "application/json; charset=utf-8" becomes
  // "application/json".
  const std::string media = core::text::strip(tipo.substr(0, tipo.find(';')));
  // An empty body counts as {} whatever its content type. A push without a body therefore gets the
  // 400 about the required "cambios" and not a 415.
  if (request.body.empty()) return {json::object(), std::nullopt};
  if (media != "application/json") {
    return {nullptr, http::Response::json(json{{"detail", "Tipo de contenido no admitido \"" + media + "\"."}}, 415)};
  }
  try {
    const json::parser_callback_t profundidad = [](int depth, json::parse_event_t, json&) {
      // Throwing from the callback stops the parse at once, before deeper levels are built; being
      // a json exception, it lands in the handler below and yields the same 400 as a syntax error.
      if (static_cast<std::size_t>(depth) > kMaxProfundidad) throw json::out_of_range::create(406, "anidado", nullptr);
      return true;
    };
    return {json::parse(request.body, profundidad), std::nullopt};
  } catch (const json::exception&) {
    return {nullptr, http::Response::json(json{{"detail", "JSON mal formado en el cuerpo de la petición."}}, 400)};
  }
}

// Gives Python's type names for the messages. The integer test must come before is_number, which
// is true for integers as well: 2 gives "int", 2.0 gives "float".
std::string tipo_json(const json& v) {
  if (v.is_string()) return "str";
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer() || v.is_number_unsigned()) return "int";
  if (v.is_number()) return "float";
  if (v.is_array()) return "list";
  if (v.is_null()) return "NoneType";
  return "dict";
}

json no_es_objeto(const json& v) {
  return json::array({"Datos inválidos. Se esperaba un diccionario pero se recibió " + tipo_json(v) + "."});
}

// One pushed change checked against the contract and brought to its
// normal form (canonical id, defaults filled in); the errors by member.
json validar_cambio(const json& c, json& normal) {
  // Returns with `normal` still empty, which does no harm because push drops the whole batch when
  // one change has errors.
  if (!c.is_object()) return {{"non_field_errors", no_es_objeto(c)}};
  json errores = json::object();
  const auto id = c.find("client_change_id");
  if (id == c.end() || id->is_null()) {
    // A missing member and an explicit null are both refused, with different texts. The braces
    // make the value a list of one message, the shape used for every member.
    errores["client_change_id"] = {id == c.end() ? "Este campo es requerido." : "Este campo no puede ser nulo."};
  } else if (const auto uuid = id->is_string() ? Uuid::parse_lenient(core::text::strip(id->get<std::string>()))
                                               : std::optional<Uuid>{};
             !uuid) {
    errores["client_change_id"] = {"Debe ser un UUID válido."};
  } else {
    // The reparsed text is stored, not the one received, so surrounding blanks or another accepted
    // spelling of the same id do not reach aplicar_lote.
    normal["client_change_id"] = uuid->str();
  }
  const auto entidad = c.find("entidad");
  if (entidad == c.end() || entidad->is_null()) {
    errores["entidad"] = {entidad == c.end() ? "Este campo es requerido." : "Este campo no puede ser nulo."};
  } else if (!entidad->is_string() || core::text::strip(entidad->get<std::string>()).empty()) {
    errores["entidad"] = {entidad->is_string() ? "Este campo no puede estar en blanco." : "No es una cadena válida."};
  } else if (const std::string e = core::text::strip(entidad->get<std::string>()); e.size() > kMaxEntidad) {
    errores["entidad"] = {"Asegúrese de que este campo no tenga más de 80 caracteres."};
  } else {
    // Only the form of the name is checked here; whether such an entity exists is not decided at
    // this stage.
    normal["entidad"] = e;
  }
  const auto op = c.find("op");
  if (op == c.end()) {
    normal["op"] = std::string(OpSync::upsert);
  } else if (!op->is_string() || (*op != OpSync::upsert && *op != OpSync::delete_)) {
    // A null op counts as given and invalid, unlike a missing one, which means upsert. Non-text
    // values are quoted as JSON, so null is reported as "null" and 3 as "3".
    errores["op"] = {"\"" + (op->is_string() ? op->get<std::string>() : op->dump()) + "\" no es una elección válida."};
  } else {
    normal["op"] = *op;
  }
  const auto payload = c.find("payload");
  if (payload == c.end()) {
    normal["payload"] = json::object();
  } else if (!payload->is_object()) {
    // An explicit null is refused as "NoneType"; only a missing payload becomes an empty object.
    errores["payload"] = {"Se esperaba un diccionario de elementos en lugar del tipo \"" + tipo_json(*payload) + "\"."};
  } else {
    normal["payload"] = *payload;
  }
  // An empty object means the change is valid and `normal` holds all four members.
  return errores;
}

// "desde" and "limite" are read as whole numbers, with an optional sign.
std::optional<std::int64_t> entero(std::string_view text) {
  const std::string limpio = core::text::strip(text);
  std::string_view s = limpio;
  // from_chars accepts a minus sign but no plus, so the plus is removed by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "12a" and "1.5" stop early and are refused, as is a number
  // outside the int64 range, which from_chars reports through ec.
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Checks shared by both file routes up to the storage's ability to sign;
// the storage on success.
struct Firma {
  // The workshop and the storage are set only when rechazo is empty; both file views dereference
  // them after that check.
  std::optional<Uuid> taller{};
  std::shared_ptr<const core::storage::SigningStorage> storage{};
  std::optional<http::Response> rechazo{};
};

// The order decides which error is reported: authorisation first (401 or 503), then a missing
// workshop, then a missing key, and last a storage that cannot sign. Callers may dereference their
// key once this returns without rechazo, because an absent or empty one was refused here.
Firma preparar_firma(http::Request& request, const std::optional<std::string>& key) {
  Autorizacion a = resolver_tenant_autorizado(request);
  if (a.rechazo) return {.rechazo = std::move(a.rechazo)};
  if (!a.taller) return {.rechazo = error(DETALLE_FALTA_TENANT, 400)};
  if (!key || key->empty()) return {.rechazo = error(DETALLE_FALTA_KEY, 400)};
  // The cast gives null when the configured storage does not implement signing, which becomes the
  // 409 below.
  auto storage = std::dynamic_pointer_cast<const core::storage::SigningStorage>(core::storage::default_storage());
  if (!storage) return {.rechazo = error(DETALLE_SIN_STORAGE, 409)};
  return {.taller = a.taller, .storage = std::move(storage)};
}

}  // namespace

bool token_requerido() { return core::settings().flag("VEL_SYNC_REQUIERE_TOKEN"); }

std::optional<std::string> token_de(const http::Request& request) {
  const auto valor = request.headers.get("Authorization");
  constexpr std::string_view prefijo = "Bearer ";
  if (!valor || !valor->starts_with(prefijo)) return std::nullopt;
  // "Bearer abc " gives "abc". "Bearer " alone gives an empty text, not nullopt, so it still goes
  // through the device lookup.
  return core::text::strip(std::string_view(*valor).substr(prefijo.size()));
}

// There are three outcomes: a ready refusal, a workshop, or neither, which each caller turns into
// its own 400. With tokens required, the workshop comes from the device and X-Taller-Id is not
// read. Without them, the header names the workshop, and one that does not parse ends up like a
// missing one.
Autorizacion resolver_tenant_autorizado(http::Request& request) {
  if (!token_requerido()) {
    const auto cabecera = request.headers.get("X-Taller-Id");
    if (!cabecera) return {};
    return {.taller = Uuid::parse_lenient(core::text::strip(*cabecera))};
  }
  if (!token_de(request)) return {.rechazo = no_autorizado()};
  try {
    const auto& dispositivo = dispositivo_de(request);
    if (!dispositivo) return {.rechazo = no_autorizado()};
    return {.taller = dispositivo->taller.id()};
  } catch (const ErrorInfraestructuraSync& e) {
    // A database failure must not look like a bad token: the desktop takes a 401 as the need for a
    // new token, but a 503 as a transport error to retry later.
    return {.rechazo = respuesta_error_infraestructura(e)};
  }
}

// Best effort: a failure is logged and the pull still answers. It relies on
// resolver_tenant_autorizado having run on the same request, since it only reads the remembered
// device and does not look one up.
void registrar_cursor_pull(http::Request& request, std::int64_t desde) {
  if (!token_requerido()) return;
  try {
    const auto* recordado = request.attributes.get<Recordado>(kDispositivo);
    if (recordado == nullptr || !**recordado) return;
    DispositivoSync dispositivo = ***recordado;
    // Spares the write when nothing advances: with 40 stored, a pull from 40 or 30 ends here and
    // one from 50 goes on. The filter below repeats the comparison in the database, because
    // another pull may have moved the cursor since this device was read; it therefore never goes
    // backwards.
    if (desde <= dispositivo.ultimo_pull_seq.get()) return;
    const std::string alias = core::db::alias_for(DispositivoSync::model_meta().label, core::db::Operation::write);
    // Keeps a failed update inside its own savepoint, so that the surrounding transaction stays
    // usable for the reply.
    core::db::Atomic savepoint(alias);
    DispositivoSync::todos()
        .using_(alias)
        .filter({{"pk", dispositivo.id.get()}, {"ultimo_pull_seq__lt", desde}})
        .update({{"ultimo_pull_seq", desde}});
  } catch (const std::exception& e) {
    core::log::warning_exc(core::log::get("vel.sync.auth"), "No se pudo registrar el cursor de pull del dispositivo.",
                           e);
  }
}

http::Response respuesta_error_infraestructura(const std::exception& e) {
  core::log::error_exc(core::log::get("vel.sync.auth"),
                       "Fallo de infraestructura al verificar el token de dispositivo.", e);
  return http::Response::json(json{{"detail", std::string(DETALLE_FALLO_TOKEN)}}, 503);
}

http::Response push(http::Request& request) {
  Autorizacion a = resolver_tenant_autorizado(request);
  if (a.rechazo) return std::move(*a.rechazo);
  if (!a.taller) return error(DETALLE_FALTA_TENANT, 400);
  CuerpoJson cuerpo = leer_json(request);
  if (cuerpo.rechazo) return std::move(*cuerpo.rechazo);
  const json& datos = cuerpo.valor;
  if (!datos.is_object()) return http::Response::json(json{{"non_field_errors", no_es_objeto(datos)}}, 400);
  const auto cambios = datos.find("cambios");
  // Tested before the changes are validated, so an oversized batch costs no work per change.
  if (cambios != datos.end() && cambios->is_array() && cambios->size() > kMaxCambiosPush) {
    return error("Lote demasiado grande: " + std::to_string(cambios->size()) + " cambios (máximo 500).", 400);
  }
  if (cambios == datos.end() || !cambios->is_array()) {
    const std::string msg = cambios == datos.end() ? "Este campo es requerido."
                                                   : "Se esperaba una lista de elementos en lugar del tipo \"" +
                                                         tipo_json(*cambios) + "\".";
    return http::Response::json(json{{"cambios", {msg}}}, 400);
  }
  json normales = json::array();
  json errores = json::array();
  bool con_errores = false;
  for (const json& c : *cambios) {
    json normal = json::object();
    json e = validar_cambio(c, normal);
    con_errores = con_errores || !e.empty();
    // One entry is added per change, an empty object for a valid one, so positions match the
    // request: if only the second of three fails, the list is [{}, {...}, {}].
    errores.push_back(std::move(e));
    normales.push_back(std::move(normal));
  }
  // All or nothing on form: one malformed change refuses the batch before anything is applied.
  // Past this point each change gets its own verdict in "resultados".
  if (con_errores) return http::Response::json(json{{"cambios", errores}}, 400);

  json resultados = json::array();
  for (const ResultadoPorCambio& r : aplicar_lote(normales, *a.taller)) resultados.push_back(r.to_json());
  // The cursor is read after the batch has been applied.
  return http::Response::json(json{{"resultados", resultados}, {"cursor", cursor_actual(*a.taller)}});
}

http::Response pull(http::Request& request) {
  Autorizacion a = resolver_tenant_autorizado(request);
  if (a.rechazo) return std::move(*a.rechazo);
  if (!a.taller) return error(DETALLE_FALTA_TENANT, 400);
  std::int64_t desde = 0;
  if (const auto texto = request.query.get("desde")) {
    const auto v = entero(*texto);
    // An unreadable "desde" is an error, since guessing a start could skip or repeat changes,
    // while an unreadable "limite" below is ignored and leaves the maximum page.
    if (!v) return error(DETALLE_DESDE, 400);
    desde = *v;
  }
  std::int64_t limite = kMaxLimitePull;
  if (const auto texto = request.query.get("limite")) {
    // Out-of-range sizes are adjusted, not refused: 0 and -3 become 1, and anything above
    // kMaxLimitePull becomes that limit.
    if (const auto v = entero(*texto)) limite = std::clamp<std::int64_t>(*v, 1, kMaxLimitePull);
  }
  const PaginaPull pagina = cambios_desde(*a.taller, desde, limite);
  // Records where the client started, not pagina.cursor: this page may still be lost on its way,
  // and only a later pull that starts from its cursor shows it arrived. Coming after
  // cambios_desde, it records nothing when reading the page throws.
  registrar_cursor_pull(request, desde);
  json cambios = json::array();
  for (const CambioPull& c : pagina.cambios) cambios.push_back(c.to_json());
  return http::Response::json(json{{"cambios", cambios}, {"cursor", pagina.cursor}});
}

http::Response quien_soy(http::Request& request) {
  Autorizacion a = resolver_tenant_autorizado(request);
  if (a.rechazo) return std::move(*a.rechazo);
  if (!a.taller) return error(DETALLE_FALTA_TENANT_TOKEN, 400);
  return http::Response::json(json{{"taller_id", a.taller->str()}});
}

http::Response foto_url_subida(http::Request& request) {
  // The body is only read once the request is authorised.
  Autorizacion a = resolver_tenant_autorizado(request);
  if (a.rechazo) return std::move(*a.rechazo);
  if (!a.taller) return error(DETALLE_FALTA_TENANT, 400);
  CuerpoJson cuerpo = leer_json(request);
  if (cuerpo.rechazo) return std::move(*cuerpo.rechazo);
  std::optional<std::string> key;
  if (cuerpo.valor.is_object()) {
    // A key that is not text is left unset, so preparar_firma answers it like a missing one.
    if (const auto k = cuerpo.valor.find("key"); k != cuerpo.valor.end() && k->is_string()) key = k->get<std::string>();
  }
  // Resolves the workshop a second time, but with tokens required this finds the remembered device
  // and makes no new query.
  Firma f = preparar_firma(request, key);
  if (f.rechazo) return std::move(*f.rechazo);
  const auto dueno = propietario_de(*key, *f.taller);
  if (!dueno) return error(DETALLE_SIN_FICHERO, 404);
  // The content type of the file's owner goes into the signing, so the sender's PUT should declare
  // that same type.
  return http::Response::json(json{{"url", f.storage->signed_upload_url(*key, std::nullopt, dueno->content_type)}});
}

http::Response foto_url_descarga(http::Request& request) {
  Firma f = preparar_firma(request, request.query.get("key"));
  if (f.rechazo) return std::move(*f.rechazo);
  const std::string key = *request.query.get("key");
  // The owner is sought within the caller's workshop, so a key with no owner there gets a 404 and
  // no signed address.
  if (!propietario_de(key, *f.taller)) return error(DETALLE_SIN_FICHERO, 404);
  return http::Response::json(json{{"url", f.storage->url(key, {}, std::nullopt, "GET")}});
}

namespace {

// A sync view on the server's part of the databases (the test deployment's
// router), answering another method with the toolkit's JSON 405.
http::Handler vista_sync(std::string metodo, http::Response (*vista)(http::Request&)) {
  return [metodo = std::move(metodo), vista](http::Request& request) {
    // Checked before the database selection and the view, so a wrong method never reaches
    // authorisation.
    if (request.method != metodo) {
      http::Response r = http::Response::json(
          json{{"detail", "Método \"" + core::log::one_line(request.method) + "\" no permitido."}}, 405);
      r.headers.set("Allow", metodo);
      return r;
    }
    // Has to be a named local: it must live until the view has returned, and a temporary would end
    // on this very line.
    UsarDbServidor servidor;
    return vista(request);
  };
}

}  // namespace

// These paths and methods pair with the ones TransporteHTTP requests under "/sync/", so changing
// either side alone breaks the desktop.
http::Routes urls() {
  http::Routes r("vel_api");
  r.add("push", vista_sync("POST", push), "push");
  r.add("pull", vista_sync("GET", pull), "pull");
  r.add("quien-soy", vista_sync("GET", quien_soy), "quien_soy");
  r.add("fotos/url-subida", vista_sync("POST", foto_url_subida), "foto_url_subida");
  r.add("fotos/url-descarga", vista_sync("GET", foto_url_descarga), "foto_url_descarga");
  return r;
}

}  // namespace vel::api
