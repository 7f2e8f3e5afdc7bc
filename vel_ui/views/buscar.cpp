/*
 * Answers each search request with one fragment built from three limited queries over customers,
 * vehicles and repair orders. The same trimmed text feeds all three, with an extra condition for
 * plates typed with separators and another for order numbers typed as digits. The customers and
 * vehicles those rows refer to are then collected and read in one query per kind, so naming them
 * costs no query per row. Last, the rows become JSON for the template. The queries rely on the
 * workshop scope opened at the start of buscar_global, so they must stay below it.
 */
#include "vel_ui/views/buscar.h"

#include <charconv>
#include <map>
#include <vector>

#include "vel_core/text.h"
#include "vel_domain/models/cliente.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/vehiculo.h"
#include "vel_ui/matricula.h"

namespace vel::ui {

namespace http = core::http;
namespace orm = core::orm;
using core::Uuid;
using domain::Cliente;
using domain::OrdenReparacion;
using domain::Vehiculo;
using nlohmann::json;

namespace {

constexpr std::string_view kResultados = "vel_ui/taller/_buscar_resultados.html";

// Any of `campos` containing `texto`, ignoring case and accents.
orm::Q alguno_contiene(std::initializer_list<const char*> campos, const std::string& texto) {
  // The first condition replaces the empty Q instead of being joined to it, so the result never
  // depends on how an empty Q behaves in an OR.
  orm::Q alguno;
  for (const char* campo : campos) {
    const orm::Q este(orm::Lookup(std::string(campo) + "__aicontains", texto));
    alguno = alguno.empty() ? este : (alguno | este);
  }
  return alguno;
}

// The number of a repair order typed as digits only; none otherwise or
// when it is beyond any order number.
std::optional<std::int64_t> numero_de(const std::string& q) {
  // The digit check comes first because from_chars alone would accept "-5" and would read "12a" as
  // 12.
  if (q.empty() || q.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::int64_t n = 0;
  const auto [p, ec] = std::from_chars(q.data(), q.data() + q.size(), n);
  // "4294967295" still gives a number and "4294967296" gives none. A digit string too long for 64
  // bits is caught by ec.
  if (ec != std::errc() || p != q.data() + q.size() || n > 0xFFFFFFFFLL) return std::nullopt;
  return n;
}

std::string url_de(const http::Request& request, std::string_view nombre, std::string_view prefijo, const Uuid& id) {
  return url_o(request, nombre, {{"pk", id.str()}}, std::string(prefijo) + id.str() + "/");
}

json cliente_json(const http::Request& request, const Cliente& c) {
  return {{"id", c.id.get().str()},
          {"nombre", c.str()},
          {"nif", c.nif.get()},
          {"telefono", c.telefono.get()},
          {"activo", c.activo.get()},
          {"url", url_de(request, "vel_ui:cliente_detail", "/clientes/", c.id.get())}};
}

// The customers of `ids` in one read.
std::map<Uuid, Cliente> clientes_por_id(std::vector<Uuid> ids) {
  std::map<Uuid, Cliente> out;
  // Without ids there is nothing to look up, so no query is sent.
  if (ids.empty()) return out;
  for (Cliente& c : Cliente::todos().filter({{"pk__in", ids}}).all()) out.emplace(c.id.get(), std::move(c));
  return out;
}

}  // namespace

http::Response buscar_global(const Engine& engine, http::Request& request) {
  const std::optional<domain::Taller> taller = _taller(request);
  const std::string q = core::text::strip(request.query.get("q", ""));
  // The length is taken after trimming, so " a " counts as one character and gets the empty body.
  if (!taller || core::text::length(q) < 2) return http::Response::html("");
  domain::UsarTaller scope(taller->id.get());

  const std::vector<Cliente> clientes =
      Cliente::objects()
          .filter(alguno_contiene({"nombre", "apellidos", "razon_social", "nif", "telefono", "email"}, q))
          .order_by({"nombre", "apellidos", "id"})
          .limit(BUSCAR_MAXIMO)
          .all();

  orm::Q de_vehiculo = alguno_contiene({"matricula", "marca", "modelo", "vin_bastidor"}, q);
  // A plate typed with blanks or hyphens ("1234 ABC") finds the stored form.
  if (const std::string placa = matricula::normaliza(q); !placa.empty() && placa != q)
    de_vehiculo = de_vehiculo | orm::Q({{"matricula__contains", placa}});
  const std::vector<Vehiculo> vehiculos =
      Vehiculo::objects().filter(de_vehiculo).order_by({"matricula", "id"}).limit(BUSCAR_MAXIMO).all();

  orm::Q de_orden = alguno_contiene({"vehiculo__matricula", "cliente__nombre"}, q);
  // Typing "1234" finds order number 1234 as well as orders whose vehicle plate contains 1234. The
  // number must match whole, so 12345 is not found by it.
  if (const auto numero = numero_de(q)) de_orden = de_orden | orm::Q({{"numero", *numero}});
  // Newest orders come first, and the higher number wins between orders opened at the same moment,
  // so the limit cuts off the oldest matches.
  const std::vector<OrdenReparacion> ordenes = OrdenReparacion::objects()
                                                   .filter(de_orden)
                                                   .order_by({"-fecha_apertura", "-numero"})
                                                   .limit(BUSCAR_MAXIMO)
                                                   .all();

  // The customers and vehicles the vehicle and order rows show.
  std::vector<Uuid> ids_cliente, ids_vehiculo;
  for (const Vehiculo& v : vehiculos)
    if (v.cliente.has_value()) ids_cliente.push_back(v.cliente.id());
  for (const OrdenReparacion& o : ordenes) {
    if (o.cliente.has_value()) ids_cliente.push_back(o.cliente.id());
    if (o.vehiculo.has_value()) ids_vehiculo.push_back(o.vehiculo.id());
  }
  const std::map<Uuid, Cliente> titulares = clientes_por_id(ids_cliente);
  std::map<Uuid, Vehiculo> de_ordenes;
  if (!ids_vehiculo.empty())
    for (Vehiculo& v : Vehiculo::todos().filter({{"pk__in", ids_vehiculo}}).all()) de_ordenes.emplace(v.id.get(), v);
  // A row without a customer and a row whose customer was not read both give an empty name, so the
  // callers need no check of their own.
  const auto nombre_de = [&](const orm::Ref<Cliente>& ref) -> std::string {
    if (!ref.has_value()) return {};
    const auto it = titulares.find(ref.id());
    return it == titulares.end() ? std::string() : it->second.str();
  };

  json jc = json::array(), jv = json::array(), jo = json::array();
  for (const Cliente& c : clientes) jc.push_back(cliente_json(request, c));
  for (const Vehiculo& v : vehiculos)
    jv.push_back({{"id", v.id.get().str()},
                  {"matricula", v.matricula.get()},
                  {"descripcion", core::text::strip(v.marca.get() + " " + v.modelo.get())},
                  {"cliente", nombre_de(v.cliente)},
                  {"url", url_de(request, "vel_ui:vehiculo_detail", "/vehiculos/", v.id.get())}});
  for (const OrdenReparacion& o : ordenes) {
    // Stays empty when the order has no vehicle or the vehicle was not read; the row is still
    // listed.
    std::string matricula;
    if (o.vehiculo.has_value())
      if (auto it = de_ordenes.find(o.vehiculo.id()); it != de_ordenes.end()) matricula = it->second.matricula.get();
    jo.push_back({{"id", o.id.get().str()},
                  {"numero", o.str()},
                  {"estado", domain::EstadoOR::choices().label(o.estado.get())},
                  {"estado_clave", o.estado.get()},
                  {"matricula", matricula},
                  {"cliente", nombre_de(o.cliente)},
                  {"fecha", core::local_date(o.fecha_apertura.get()).dmy_slash()},
                  {"url", url_de(request, "vel_ui:orden_detail", "/ordenes/", o.id.get())}});
  }
  const bool hay = !jc.empty() || !jv.empty() || !jo.empty();
  json contexto = {{"q", q},
                   {"clientes", jc},
                   {"vehiculos", jv},
                   {"ordenes", jo},
                   {"hay", hay},
                   {"hay_clientes", !jc.empty()},
                   {"hay_vehiculos", !jv.empty()},
                   {"hay_ordenes", !jo.empty()}};
  return render_fragmento(engine, request, kResultados, std::move(contexto));
}

}  // namespace vel::ui
