/*
 * Looks a plate up in the workshop's cached rows first, then, when allowed, in the shop's search,
 * and maps the JSON answer to vehicle data. The cache keeps the raw answer, so mapear_trodo serves
 * fresh and cached answers alike and a change to it also applies to rows already stored. An answer
 * is mapped before it is saved, because one without a make is neither cached nor returned. The
 * JSON helpers turn missing or oddly shaped parts into null, so a partial answer still yields what
 * it holds.
 */
#include "vel_domain/services/matricula_trodo.h"

#include "vel_core/log.h"
#include "vel_core/settings.h"
#include "vel_core/text.h"
#include "vel_core/version.h"
#include "vel_domain/services/matricula.h"
#include "vel_domain/tenancy.h"

namespace vel::domain::services {

namespace {

namespace hc = core::httpclient;
using nlohmann::json;

std::shared_ptr<spdlog::logger> logger() { return core::log::get("vel_domain.services.matricula_trodo"); }

const json& miembro(const json& obj, std::string_view clave) {
  // The shared null lets lookups be chained through missing levels and still return a reference
  // that stays valid.
  static const json nulo;
  if (!obj.is_object()) return nulo;
  const auto it = obj.find(clave);
  return it == obj.end() ? nulo : *it;
}

// The member of the engine entry: its label's, else the value's own.
const json& dato_motor(const json& label, const json& valor, std::string_view clave) {
  // A null in the label counts as absent: label {"ccm": null} with value {"ccm": 1598} gives 1598.
  const json& en_label = miembro(label, clave);
  return en_label.is_null() ? miembro(valor, clave) : en_label;
}

// Zero and false are not empty here, nor is a string of blanks.
bool vacio(const json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         ((v.is_array() || v.is_object()) && v.empty());
}

}  // namespace

std::string base_trodo() {
  std::string base = core::settings().str("VEL_TRODO_URL", kUrlTrodoPorDefecto);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

TransporteTrodo transporte_trodo_http(hc::Timeouts timeouts) {
  return [timeouts](const std::string& m) -> json {
    // Read on each call, not when the transport is built.
    const std::string base = base_trodo();
    hc::Client cliente({.timeouts = timeouts,
                        .follow_redirects = true,
                        .default_headers = {{"Accept", "application/json"},
                                            {"User-Agent", std::string("Velmora/") + core::kVersion},
                                            {"Referer", base + "/"}}});
    try {
      cliente.get(base + "/");  // only collects the session cookies
    } catch (const hc::Error&) {
    }
    // Must go through the client that fetched the home page, as that one holds the cookies.
    const hc::Response r =
        cliente.get(base + "/rest/V1/partfinder/search/ES/" + core::text::percent_encode_component(m) + "/1");
    r.raise_for_status();
    return r.json();
  };
}

std::optional<DatosVehiculo> mapear_trodo(const json& respuesta) {
  if (vacio(respuesta)) return std::nullopt;
  // front() needs a non-empty array, which the check above ensures.
  const json& item = respuesta.is_array() ? respuesta.front() : respuesta;
  if (!item.is_object()) return std::nullopt;

  DatosVehiculo out;
  out.vin = core::text::strip(lectura::forma_texto(miembro(miembro(item, "attributes"), "vin")));
  const json& data = miembro(miembro(item, "relationships"), "data");
  // These pointers refer into `respuesta`, so they must not outlive it.
  std::vector<const json*> valores;
  if (data.is_array())
    for (const json& rel : data)
      if (const json& vs = miembro(rel, "values"); vs.is_array())
        for (const json& v : vs) valores.push_back(&v);

  for (const json* pv : valores) {
    const json& v = *pv;
    const json& label = miembro(v, "label");
    const json& dropdown = miembro(v, "dropdown_id");
    const std::string nombre = core::text::strip(lectura::forma_texto(miembro(label, "name")));
    if (dropdown.is_number_integer() && dropdown == 1) {
      // The first non-empty name wins, unlike the engine data below.
      if (out.marca.empty()) out.marca = nombre;
    } else if (dropdown.is_number_integer() && dropdown == 2) {
      if (out.modelo.empty()) out.modelo = nombre;
    }
    if (!label.is_object() || !label.contains("kw_ps")) continue;
    // An engine entry; later ones overwrite what earlier ones set.
    std::string fuel = core::text::strip(lectura::forma_texto(dato_motor(label, v, "engine_fuel")));
    if (fuel.empty()) fuel = core::text::strip(lectura::forma_texto(dato_motor(label, v, "engine_fuel_default")));
    // A label that maps to `otro` gives empty text, which also clears the fuel of an earlier
    // engine entry.
    if (!fuel.empty()) out.combustible = lectura::combustible(fuel);
    // Keeps the digits alone, so "1.598 ccm" is read as 1598. Without digits, or with zero, an
    // earlier entry's capacity stays.
    std::string digitos;
    for (char c : lectura::forma_texto(dato_motor(label, v, "ccm")))
      if (c >= '0' && c <= '9') digitos += c;
    if (const auto cc = lectura::entero(json(digitos)); cc && *cc != 0) out.cilindrada_cc = cc;
    if (const json& motor = dato_motor(label, v, "engine"); motor.is_array() && !motor.empty())
      out.codigo_motor = core::text::strip(lectura::forma_texto(motor.front()));
    if (const json& tecdoc = dato_motor(label, v, "tecdoc_id"); !vacio(tecdoc))
      if (const auto k = lectura::entero(tecdoc)) out.ktype = k;
  }
  if (out.marca.empty() && out.vin.empty()) return std::nullopt;
  return out;
}

std::optional<DatosVehiculo> consultar_trodo(std::string_view matricula, const Taller& taller,
                                             const TransporteTrodo& transporte) {
  // Declared outside the try so that the handler at the end can name the plate.
  std::string m;
  try {
    m = normalizar_matricula(matricula);
    if (m.empty() || core::text::length(m) > kMatriculaMax) return std::nullopt;
    // Stays in force until the return, so the cache is read and written under this workshop.
    UsarTaller en_taller(taller.id.get());
    // A cached row ends the lookup even when it maps to none, and it is served with the search
    // switched off, since the settings are tested later.
    if (auto fila = detail::cache_mas_antigua(m, PROVEEDOR_TRODO)) return mapear_trodo(fila->payload.get());

    // The cloud never calls the shop; the desktop does when the search is on.
    const auto& s = core::settings();
    if (!transporte && !(s.flag("VEL_TRODO_BETA") && s.flag("VEL_OUTBOX_ACTIVO"))) return std::nullopt;

    json respuesta;
    try {
      const TransporteTrodo llamar = transporte ? transporte : transporte_trodo_http();
      respuesta = llamar(m);
    } catch (const std::exception& e) {
      core::log::warning_exc(logger(), "Trodo (beta) no disponible para " + m, e);
      return std::nullopt;
    }
    auto datos = mapear_trodo(respuesta);
    // Stricter than mapear_trodo: an answer with just a VIN is dropped and not cached, so the next
    // lookup asks again.
    if (!datos || datos->marca.empty()) return std::nullopt;
    // The result is ignored on purpose: a failed save costs another call later, not this answer.
    detail::guardar_cache(taller, m, respuesta, PROVEEDOR_TRODO, logger());
    return datos;
  } catch (const std::exception& e) {
    core::log::warning_exc(logger(), "Trodo (beta) no disponible para " + m, e);
    return std::nullopt;
  }
}

}  // namespace vel::domain::services
