/*
 * Turns a number plate into vehicle data, from a stored answer when there is one and from the web
 * service otherwise. consultar_matricula normalises the plate, opens the workshop's scope, looks
 * in the cache, and on a miss calls the transport and stores the raw answer. Both routes end in
 * mapear_respuesta, so cached and fresh answers are read by the same rules. The lectura helpers
 * accept loosely typed JSON and give an empty value instead of failing. Errors derived from
 * std::exception are logged with the user name masked and become an empty result.
 */
#include "vel_domain/services/matricula.h"

#include <array>
#include <charconv>
#include <set>

#include "vel_core/db/db.h"
#include "vel_core/log.h"
#include "vel_core/settings.h"
#include "vel_core/text.h"
#include "vel_core/xml.h"
#include "vel_domain/models/catalogo.h"
#include "vel_domain/services/fecha_matricula.h"
#include "vel_domain/tenancy.h"

namespace vel::domain::services {

namespace {

namespace hc = core::httpclient;
using nlohmann::json;

std::shared_ptr<spdlog::logger> logger() { return core::log::get("vel_domain.services.matricula"); }

// Returns a reference, to a shared null when obj is not an object or lacks the key, so lookups
// need no checks. Otherwise it points into obj, which must outlive it.
const json& miembro(const json& obj, std::string_view clave) {
  static const json nulo;
  if (!obj.is_object()) return nulo;
  const auto it = obj.find(clave);
  return it == obj.end() ? nulo : *it;
}

// The first key whose unwrapped text is not empty.
std::string primer_texto(const json& obj, std::initializer_list<std::string_view> claves) {
  // Key order is priority, and an empty value does not stop the search: a blank CarMake falls
  // through to MakeDescription.
  for (auto clave : claves)
    if (std::string t = lectura::texto(miembro(obj, clave)); !t.empty()) return t;
  return {};
}

// The first value present, not empty and not zero, as it comes, as a whole number.
std::optional<std::int64_t> primer_entero(const json& obj, std::initializer_list<std::string_view> claves) {
  for (auto clave : claves) {
    const json& v = miembro(obj, clave);
    if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) continue;
    if ((v.is_number() && v == 0) || (v.is_boolean() && !v.get<bool>())) continue;
    // The first value that counts as present decides, even if it is no integer: with
    // RegistrationYear "n/d" and year 2015 the result is none. The text "0" also counts as present
    // and gives 0.
    return lectura::entero(v);
  }
  return std::nullopt;
}

// Reads day/month/year by splitting at the slashes: "15/03/2019" fills partes with 15, 3, 2019,
// passed on in reverse order. An empty part is no integer, so empty text and "15//2019" give none.
std::optional<core::Date> fecha_dmy(const std::string& t) {
  std::array<std::int64_t, 3> partes{};
  std::size_t n = 0, inicio = 0;
  for (;;) {
    const auto barra = t.find('/', inicio);
    const auto e = lectura::entero(json(t.substr(inicio, barra == std::string::npos ? barra : barra - inicio)));
    // The count is tested before the store below, so a fourth part cannot write past the array.
    if (!e || n == 3) return std::nullopt;
    partes[n++] = *e;
    if (barra == std::string::npos) break;
    inicio = barra + 1;
  }
  if (n != 3) return std::nullopt;
  // Bounds the 64-bit parts so that the casts to int below keep their value.
  for (auto p : partes)
    if (p < -100000 || p > 100000) return std::nullopt;
  return core::Date::from_ymd(static_cast<int>(partes[2]), static_cast<int>(partes[1]), static_cast<int>(partes[0]));
}

// The keys read into fields; every other key goes to extras.
const std::set<std::string, std::less<>>& claves_mapeadas() {
  // Must stay in step with the keys mapear_respuesta reads: one missing here would show up both in
  // its field and in extras.
  static const std::set<std::string, std::less<>> claves{"CarMake",
                                                         "MakeDescription",
                                                         "make",
                                                         "marca",
                                                         "CarModel",
                                                         "ModelDescription",
                                                         "model",
                                                         "modelo",
                                                         "RegistrationYear",
                                                         "year",
                                                         "anio",
                                                         "Fuel",
                                                         "FuelType",
                                                         "fuel",
                                                         "combustible",
                                                         "VehicleIdentificationNumber",
                                                         "vin",
                                                         "bastidor",
                                                         "EngineCode",
                                                         "engine_code",
                                                         "codigo_motor",
                                                         "EngineSize",
                                                         "cilindrada_cc",
                                                         "KType",
                                                         "ktype",
                                                         "KtypeId",
                                                         "RegistrationDate"};
  return claves;
}

// The message of an exception with every occurrence of the secret masked.
void avisar(const std::string& mensaje, const std::exception& e, const std::string& secreto) {
  std::string w = e.what();
  // The empty secret is tested first because an empty string is found in any text, and the masking
  // loop would then never end.
  if (secreto.empty() || w.find(secreto) == std::string::npos) {
    core::log::warning_exc(logger(), mensaje, e);
    return;
  }
  for (std::size_t at; (at = w.find(secreto)) != std::string::npos;) w.replace(at, secreto.size(), "***");
  // The masked text travels in a new runtime_error, as the message of the caught exception cannot
  // be changed.
  core::log::warning_exc(logger(), mensaje, std::runtime_error(w));
}

}  // namespace

namespace lectura {

// Strings come out without quotes, other values as their JSON text: 1598 gives "1598", true gives
// "true".
std::string forma_texto(const json& valor) {
  if (valor.is_null()) return {};
  if (valor.is_string()) return valor.get<std::string>();
  return valor.dump();
}

std::string texto(const json& valor) {
  // The service may wrap a value in an object, so {"CurrentTextValue": " SEAT "} gives "SEAT". An
  // object without that member gives empty text.
  if (valor.is_object()) return core::text::strip(forma_texto(miembro(valor, "CurrentTextValue")));
  return core::text::strip(forma_texto(valor));
}

std::optional<std::int64_t> entero(const json& valor) {
  if (valor.is_boolean() || valor.is_object() || valor.is_array()) return std::nullopt;
  const std::string t = core::text::strip(forma_texto(valor));
  std::string_view s = t;
  // from_chars accepts a minus sign but no plus, so one leading plus is removed by hand.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t out = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // The whole text has to be a number that fits 64 bits: "1598 cc", "1598.0" and an overflowing
  // value give none instead of a partial result.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

std::string combustible(std::string_view etiqueta) {
  const std::string_view codigo = codigo_combustible(etiqueta);
  // A label classified as otro is reported as no fuel at all, so callers see it as missing data.
  return codigo == Combustible::otro ? std::string() : std::string(codigo);
}

}  // namespace lectura

namespace detail {

std::optional<ConsultaMatricula> cache_mas_antigua(const std::string& matricula, std::string_view proveedor) {
  // The id breaks ties between rows with the same time, so repeated lookups pick the same row. The
  // filter names no workshop; consultar_matricula opens its scope before calling.
  return ConsultaMatricula::objects()
      .filter({{"matricula", matricula}, {"proveedor", std::string(proveedor)}})
      .order_by({"consultado_en", "id"})
      .first();
}

bool guardar_cache(const Taller& taller, const std::string& matricula, const json& payload, std::string_view proveedor,
                   const std::shared_ptr<spdlog::logger>& lg) {
  // Storing is optional to the lookup: a validation or database error is logged and reported as
  // false, not thrown.
  try {
    ConsultaMatricula fila;
    fila.taller = taller.id.get();
    fila.matricula = matricula;
    fila.payload = payload;
    fila.proveedor = std::string(proveedor);
    fila.full_clean();
    // The savepoint has to be on the connection that receives the write, so the alias is resolved
    // for this model first.
    const std::string alias = core::db::alias_for(ConsultaMatricula::model_meta().label, core::db::Operation::write);
    // Confines a failed insert to its own savepoint, so work the caller has already done in its
    // transaction can continue.
    core::db::Atomic savepoint(alias.empty() ? "default" : alias);
    fila.save();
    return true;
  } catch (const std::exception& e) {
    core::log::warning_exc(lg, "No se pudo guardar la consulta de " + matricula + " en la caché", e);
    return false;
  }
}

}  // namespace detail

std::string url_check_spain() {
  // The path is appended as is, so the setting is expected without a trailing slash.
  return core::settings().str("VEL_MATRICULA_URL", kUrlMatriculaPorDefecto) + "/api/reg.asmx/CheckSpain";
}

std::string normalizar_matricula(std::string_view matricula) { return fecha_matricula::normalizar(matricula); }

std::string usuario_api(const Taller& taller) {
  // The workshop's own user name wins over the general setting. One made of blanks counts as
  // unset, and an empty result means the service cannot be called.
  std::string propio = core::text::strip(taller.matriculaapi_usuario.get());
  if (!propio.empty()) return propio;
  return core::text::strip(core::settings().str("VEL_MATRICULA_USERNAME"));
}

TransporteMatricula transporte_matricula_http(hc::Timeouts timeouts) {
  // The timeouts are captured by value, so the returned function stays valid after this call ends.
  // Each request builds its own client.
  return [timeouts](const std::string& url, const hc::Params& params) -> json {
    hc::Client cliente({.timeouts = timeouts});
    const hc::Response r = cliente.get(url, params);
    // An HTTP error status throws here, before its body could be taken for an answer.
    r.raise_for_status();
    const auto texto = core::xml::first_element_text(r.body, "vehicleJson");
    // The answer is XML with the JSON as text inside one element. Without that element the empty
    // object tells consultar_matricula that there is no data; malformed JSON throws instead.
    if (!texto) return json::object();
    return json::parse(*texto);
  };
}

DatosVehiculo mapear_respuesta(const json& d) {
  DatosVehiculo out;
  // A stored payload reaches this without a type check, so anything but an object yields empty
  // data.
  if (!d.is_object()) return out;
  out.marca = primer_texto(d, {"CarMake", "MakeDescription", "make", "marca"});
  out.modelo = primer_texto(d, {"CarModel", "ModelDescription", "model", "modelo"});
  out.anio = primer_entero(d, {"RegistrationYear", "year", "anio"});
  out.combustible = lectura::combustible(primer_texto(d, {"Fuel", "FuelType", "fuel", "combustible"}));
  out.vin = primer_texto(d, {"VehicleIdentificationNumber", "vin", "bastidor"});
  out.codigo_motor = primer_texto(d, {"EngineCode", "engine_code", "codigo_motor"});
  // EngineSize may be wrapped, so it is unwrapped to text and then parsed. If it has text, it
  // decides: "1.6" gives no capacity and cilindrada_cc is not consulted.
  if (const std::string cc = lectura::texto(miembro(d, "EngineSize")); !cc.empty())
    out.cilindrada_cc = lectura::entero(json(cc));
  else
    out.cilindrada_cc = lectura::entero(miembro(d, "cilindrada_cc"));
  out.ktype = primer_entero(d, {"KType", "ktype", "KtypeId"});
  out.fecha_matriculacion = fecha_dmy(lectura::texto(miembro(d, "RegistrationDate")));
  // Unmapped members are kept with their JSON value untouched, so nothing the service sent under
  // another key is lost.
  for (const auto& [clave, valor] : d.items())
    if (!claves_mapeadas().contains(clave)) out.extras.emplace(clave, valor);
  return out;
}

std::optional<DatosVehiculo> consultar_matricula(std::string_view matricula, const Taller& taller,
                                                 const TransporteMatricula& transporte) {
  // Declared outside the try so that the outer handler can name the plate and mask the user name.
  std::string m;
  std::string usuario;
  try {
    m = normalizar_matricula(matricula);
    if (m.empty() || core::text::length(m) > kMatriculaMax) return std::nullopt;
    // The workshop's scope must be open before the cache is read, and it lasts through the later
    // write.
    UsarTaller en_taller(taller.id.get());
    // A hit returns before the user name is looked up, so stored plates keep working without one
    // and cause no request.
    if (auto fila = detail::cache_mas_antigua(m, PROVEEDOR_MATRICULA)) return mapear_respuesta(fila->payload.get());

    usuario = usuario_api(taller);
    if (usuario.empty()) return std::nullopt;

    json obj;
    try {
      // An empty function selects the HTTP transport; a caller can pass its own to replace the
      // network.
      const TransporteMatricula llamar = transporte ? transporte : transporte_matricula_http();
      obj = llamar(url_check_spain(), {{"RegistrationNumber", m}, {"username", usuario}});
      // Thrown to share the handler below, so a wrong shape is logged like a network failure and
      // is never cached.
      if (!obj.is_object()) throw std::runtime_error("la respuesta no es un objeto JSON");
    } catch (const std::exception& e) {
      avisar("Error al consultar matrícula " + m + " en la API", e, usuario);
      return std::nullopt;
    }
    // An empty answer is not stored, so the next lookup of this plate asks the service again.
    if (obj.empty()) return std::nullopt;
    // The result is ignored on purpose of the flow: the data is returned even if it could not be
    // stored. The raw answer is saved rather than the mapped fields, so a change in the mapping
    // also applies to rows already cached.
    detail::guardar_cache(taller, m, obj, PROVEEDOR_MATRICULA, logger());
    return mapear_respuesta(obj);
  } catch (const std::exception& e) {
    // Reading the cache failed (database): no data, the caller goes on.
    avisar("Error al consultar matrícula " + m + " en la API", e, usuario);
    return std::nullopt;
  }
}

}  // namespace vel::domain::services
