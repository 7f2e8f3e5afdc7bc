/*
 * Computes activity figures for estimates, repair orders and invoices over a date range and serves
 * them as a tabbed page with charts, an Excel workbook and a PDF. A request's query becomes a
 * range in _rango_informe, the figure functions query the models for it, and the results pass
 * through the chart and JSON builders for the page or through table rows for the PDF. The figure
 * functions take no workshop argument, so they must run with the workshop already in force:
 * _calcular_informes sets it with UsarTaller for both downloads. The page computes just the open
 * tab, while each download computes all four reports.
 */
#include "vel_ui/views/informes.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <utility>

#include "vel_core/text.h"
#include "vel_domain/models/factura.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/presupuesto.h"
#include "vel_ui/exportar_excel.h"
#include "vel_ui/pdf/documentos.h"
#include "vel_ui/pdf/informes.h"
#include "vel_ui/permisos.h"

namespace vel::ui {

namespace http = core::http;
namespace orm = core::orm;
using core::Date;
using core::Decimal;
using domain::Factura;
using domain::OrdenReparacion;
using domain::Presupuesto;
using nlohmann::json;

namespace {

// Linear search that hands back a copy, so the result stays valid after the report is gone. An
// unknown key gives nullopt rather than a zero row.
template <class Filas>
std::optional<FilaEstado> buscar_fila(const Filas& filas, std::string_view clave) {
  for (const FilaEstado& f : filas)
    if (f.clave == clave) return f;
  return std::nullopt;
}

// One zero row per value of the enumeration, in its order.
std::vector<FilaEstado> filas_vacias(const orm::Choices& choices) {
  std::vector<FilaEstado> filas;
  filas.reserve(choices.items().size());
  for (const auto& item : choices.items()) filas.push_back({item.value, item.label, 0, CERO});
  return filas;
}

// Points into the vector itself so that callers can add to the row in place. The pointer holds
// only while the vector does not grow, which is why the rows are all created before any counting
// starts. An unknown key gives nullptr.
FilaEstado* fila_de(std::vector<FilaEstado>& filas, std::string_view clave) {
  for (FilaEstado& f : filas)
    if (f.clave == clave) return &f;
  return nullptr;
}

// The instant of local midnight at the start of `dia` (Europe/Madrid).
core::Instant inicio_del_dia(const Date& dia) { return core::from_madrid(dia, core::TimeOfDay{}); }

// Null and any other non-decimal value count as zero, so a sum with nothing to add does not break
// the totals.
Decimal decimal_o_cero(const orm::Value& v) { return v.is<Decimal>() ? v.as<Decimal>() : CERO; }

// Null reads as empty text, which lets callers test for a missing reference and an empty one in
// the same way.
std::string texto_de(const orm::Value& v) { return v.is<std::string>() ? v.as<std::string>() : std::string(); }

// "YYYY-MM".
std::string clave_mes(const Date& d) { return d.iso().substr(0, 7); }

bool es_rectificativa(std::string_view tipo) {
  return tipo == domain::TipoFactura::R1 || tipo == domain::TipoFactura::R2 || tipo == domain::TipoFactura::R3 ||
         tipo == domain::TipoFactura::R4 || tipo == domain::TipoFactura::R5;
}

}  // namespace

std::optional<FilaEstado> InformePresupuestos::fila(std::string_view clave) const { return buscar_fila(filas, clave); }
std::optional<FilaEstado> InformeOrdenes::fila(std::string_view clave) const { return buscar_fila(filas, clave); }

// ---------------------------------------------------------------- figures

InformePresupuestos presupuestos_por_estado(const Date& desde, const Date& hasta, std::string_view estado) {
  // Both ends are inclusive: an estimate dated on `hasta` itself counts.
  auto consulta = Presupuesto::objects().filter({{"fecha__gte", desde}, {"fecha__lte", hasta}});
  // An empty `estado` means no filter. With a filter the other rows stay in the report at zero,
  // and the conversion rate is worked out from what remains: filtering by aceptado gives 100 as
  // soon as one estimate matches.
  if (!estado.empty()) consulta = consulta.filter({{"estado", estado}});

  InformePresupuestos informe;
  informe.filas = filas_vacias(domain::EstadoPresupuesto::choices());
  // Summed document by document from the computed totals, so that the
  // report matches what every estimate shows.
  for (const Presupuesto& p : consulta.all()) {
    // An estimate whose state is not in the enumeration has no row and is left out of the totals
    // as well.
    FilaEstado* fila = fila_de(informe.filas, p.estado.get());
    if (!fila) continue;
    fila->numero += 1;
    fila->importe += p.total();
  }
  // Totals are added up from the rows and not from the documents, so the totals line always agrees
  // with the table above it.
  for (const FilaEstado& f : informe.filas) {
    informe.total_numero += f.numero;
    informe.total_importe += f.importe;
  }

  const auto numero = [&](std::string_view clave) {
    const FilaEstado* f = fila_de(informe.filas, clave);
    return f ? f->numero : std::int64_t{0};
  };
  // A converted estimate counts as accepted too. Those neither accepted, converted nor rejected
  // are undecided and stay out of the rate. With 3 aceptado, 2 convertido and 1 rechazado the rate
  // is 500 / 6 = 83.3.
  const std::int64_t aceptados =
      numero(domain::EstadoPresupuesto::aceptado) + numero(domain::EstadoPresupuesto::convertido);
  const std::int64_t decididos = aceptados + numero(domain::EstadoPresupuesto::rechazado);
  // With nothing decided there is no division and the rate keeps its initial value. Ties round to
  // the even digit: 5 accepted out of 16 decided is 31.25, which becomes 31.2.
  if (decididos > 0)
    informe.tasa_conversion =
        Decimal::divide(Decimal(aceptados * 100), Decimal(decididos), 1, core::Rounding::half_even);
  return informe;
}

// Shared body of the two order reports. `choices` must be the enumeration of the field named by
// `campo`; with another one the orders would find no row and drop out of the counts.
InformeOrdenes _ordenes_agrupadas(const Date& desde, const Date& hasta, std::string_view campo,
                                  const orm::Choices& choices, std::string_view estado) {
  // The loop below treats everything other than "estado" as the type, so a misspelt field would
  // silently group by type without this check.
  if (campo != "estado" && campo != "tipo") throw std::invalid_argument("Campo de agrupación no válido");
  // fecha_apertura is compared as an instant, so the calendar days are turned into Madrid
  // midnights first. For `desde` 2024-07-01 the bound is 22:00 UTC on 30 June, and an order opened
  // at 00:30 local time on 1 July is counted in July.
  auto consulta = OrdenReparacion::objects().filter({{"fecha_apertura__gte", inicio_del_dia(desde)}});
  // The range ends at the local midnight after `hasta`; the last calendar
  // day has no next day and leaves the range open.
  if (hasta < Date::from_ymd(9999, 12, 31).value())
    consulta = consulta.filter({{"fecha_apertura__lt", inicio_del_dia(hasta.add_days(1))}});
  // The state filter is independent of the grouping field.
  if (!estado.empty()) consulta = consulta.filter({{"estado", estado}});

  InformeOrdenes informe;
  informe.filas = filas_vacias(choices);
  for (const OrdenReparacion& o : consulta.all()) {
    FilaEstado* fila = fila_de(informe.filas, campo == "estado" ? o.estado.get() : o.tipo.get());
    // As with the estimates, an order with a value outside the enumeration is missing from both
    // rows and totals.
    if (!fila) continue;
    fila->numero += 1;
    fila->importe += o.total();
  }
  for (const FilaEstado& f : informe.filas) {
    informe.total_numero += f.numero;
    informe.total_importe += f.importe;
  }
  return informe;
}

// Rows follow the order of the EstadoOR enumeration, and states without orders appear with zero.
InformeOrdenes ordenes_por_estado(const Date& desde, const Date& hasta, std::string_view estado) {
  return _ordenes_agrupadas(desde, hasta, "estado", domain::EstadoOR::choices(), estado);
}

// No state filter is passed, so orders in every state are counted by type.
InformeOrdenes ordenes_por_tipo(const Date& desde, const Date& hasta) {
  return _ordenes_agrupadas(desde, hasta, "tipo", domain::TipoOrden::choices(), "");
}

// Only invoices in state EMITIDA enter the monthly figures, by date of issue with both ends
// included. The result has one row per month that has invoices, in date order.
InformeFacturacion facturacion_por_mes(const Date& desde, const Date& hasta) {
  const auto emitidas =
      Factura::objects().filter({{"estado", domain::EstadoFactura::EMITIDA},
                                 {"fecha_expedicion__gte", desde},
                                 {"fecha_expedicion__lte", hasta}});
  // The database sums per day of issue; days fold into months here, exactly.
  std::map<std::string, FilaMes> meses;
  // Each call runs one grouped query for one field and adds it to the member that `destino` points
  // to. Day sums of 100.00 on 2024-03-05 and 50.00 on 2024-03-20 both land in "2024-03", giving
  // 150.00.
  const auto sumar = [&](std::string_view campo, Decimal FilaMes::*destino) {
    for (const orm::GroupRow& g : emitidas.values({"fecha_expedicion"}).sum(campo)) {
      // A group without a date as its key cannot be assigned to a month.
      if (g.keys.empty() || !g.keys[0].is<Date>()) continue;
      const std::string mes = clave_mes(g.keys[0].as<Date>());
      FilaMes& fila = meses[mes];
      fila.mes = mes;
      fila.*destino += decimal_o_cero(g.value);
    }
  };
  // The three calls fill the same map, so whichever meets a month first creates its row and the
  // others complete it.
  sumar("base_imponible", &FilaMes::base_imponible);
  sumar("cuota_iva", &FilaMes::cuota_iva);
  sumar("total", &FilaMes::total);

  InformeFacturacion informe;
  informe.meses.reserve(meses.size());
  // The map sorts its "YYYY-MM" keys as text, which for four-digit years is also date order.
  // Months without issued invoices get no zero row. The totals must be read before the row is
  // moved out of the map.
  for (auto& [mes, fila] : meses) {
    informe.total_base += fila.base_imponible;
    informe.total_iva += fila.cuota_iva;
    informe.total_total += fila.total;
    informe.meses.push_back(std::move(fila));
  }
  return informe;
}

// Classifies the invoices of the range in a single pass, whatever their state, and then attaches
// the monthly figures.
InformeFacturacionDetalle facturacion_detalle(const Date& desde, const Date& hasta) {
  InformeFacturacionDetalle d;
  // The loop reads the columns by position, f[0] to f[5] in the order of this list; a change here
  // must be carried over to those indexes.
  const auto filas = Factura::objects()
                         .filter({{"fecha_expedicion__gte", desde}, {"fecha_expedicion__lte", hasta}})
                         .values_list({"estado", "tipo", "estado_cobro", "referencia_externa", "pdf_externo", "total"});
  for (const auto& f : filas) {
    const std::string estado = texto_de(f[0]);
    const Decimal total = decimal_o_cero(f[5]);
    // Counted before the state is looked at, so an annulled corrective invoice is included. This
    // count overlaps the issued and annulled ones and must not be added to them.
    if (es_rectificativa(texto_de(f[1]))) d.n_rectificativas += 1;
    if (estado == domain::EstadoFactura::EMITIDA) {
      // An issued invoice is then split twice, independently: registered or not, and paid or not.
      // Each pair of counters therefore adds up to n_emitidas.
      d.n_emitidas += 1;
      d.total_facturado += total;
      // Registered: it has the tax agency's reference or its archived PDF.
      if (!texto_de(f[3]).empty() || !texto_de(f[4]).empty())
        d.n_registradas_aeat += 1;
      else
        d.n_no_registradas_aeat += 1;
      // Every collection state other than PAGADA, null included, puts the whole invoice total
      // under pending.
      if (texto_de(f[2]) == domain::EstadoCobro::PAGADA) {
        d.n_pagadas += 1;
        d.importe_pagadas += total;
      } else {
        d.n_pendientes_cobro += 1;
        d.importe_pendientes_cobro += total;
      }
    } else if (estado == domain::EstadoFactura::ANULADA) {
      // Annulled amounts are kept apart and are not subtracted from total_facturado. Invoices in
      // any other state reach none of these counters except the corrective one.
      d.n_anuladas += 1;
      d.total_anulado += total;
    }
  }
  // Queried separately over the same range and the same EMITIDA state, so its total matches
  // total_facturado unless the data changes between the queries.
  d.por_mes = facturacion_por_mes(desde, hasta);
  return d;
}

// ---------------------------------------------------------------- range

namespace {

// Exactly `n` ASCII digits from `pos`.
std::optional<int> digitos(std::string_view s, std::size_t pos, std::size_t n) {
  // Checking the length here lets callers ask for any position in a short text and get nullopt
  // instead of reading past its end.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    // Signs and spaces are refused, which the usual number conversions would let through.
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Day `dia` (1 Monday .. 7 Sunday) of ISO week `semana` of `anio`.
std::optional<Date> fecha_de_semana(int anio, int semana, int dia) {
  if (semana < 1 || semana > 53 || dia < 1 || dia > 7) return std::nullopt;
  // 4 January always falls in ISO week 1, so the Monday on or before it starts that week.
  const std::optional<Date> cuatro_enero = Date::from_ymd(anio, 1, 4);
  if (!cuatro_enero) return std::nullopt;
  try {
    // Relies on weekday() giving 1 for Monday. In 2026, 4 January is a Sunday, so 1 - 7 = -6 days
    // leads to 2025-12-29, the Monday of week 1.
    const Date lunes_1 = cuatro_enero->add_days(1 - cuatro_enero->weekday());
    // Week 10 of 2026 starts 63 days after 2025-12-29, on 2026-03-02. For week 53 of 2025 the
    // Monday would be 2025-12-29 and its Thursday 2026-01-01, so that week is refused.
    const Date lunes = lunes_1.add_days((semana - 1) * 7);
    // Week 53 exists only when its Thursday still falls in the year.
    if (semana == 53 && lunes.add_days(3).year() != anio) return std::nullopt;
    return lunes.add_days(dia - 1);
  } catch (const std::out_of_range&) {
    // Weeks at the ends of the calendar can step outside it: 9999-W52-6 would be the day after
    // 9999-12-31. Such a week reads as no date.
    return std::nullopt;
  }
}

}  // namespace

// Accepts 2026-03-04, 20260304, 2026-W10-3, 2026W103, 2026-W10 and 2026W10, and gives nullopt for
// anything else. The whole text must match, so surrounding spaces have to be stripped by the
// caller.
std::optional<Date> leer_fecha_informe(std::string_view t) {
  const std::optional<int> anio = digitos(t, 0, 4);
  // Seven characters is the shortest accepted form, 2026W10, and the length also guarantees that
  // the direct reads of t[4] and t[w] are in range.
  if (!anio || t.size() < 7) return std::nullopt;
  // Week dates: "W" after the year, with or without the hyphens.
  const bool extendida = t[4] == '-';
  const std::size_t w = extendida ? 5 : 4;
  if (t[w] == 'W') {
    const std::optional<int> semana = digitos(t, w + 1, 2);
    if (!semana) return std::nullopt;
    std::size_t resto = w + 3;
    // A week without a day stands for its Monday, also when it is the end of a range.
    if (resto == t.size()) return fecha_de_semana(*anio, *semana, 1);
    // The hyphen is tested and stepped over only in the extended form. In "2026-W10-3" `resto`
    // goes from 8 to 9, where the day digit is; in "2026W103" it stays at 7.
    if (extendida && t[resto++] != '-') return std::nullopt;
    const std::optional<int> dia = digitos(t, resto, 1);
    if (!dia || resto + 1 != t.size()) return std::nullopt;
    return fecha_de_semana(*anio, *semana, *dia);
  }
  // Calendar dates: yyyy-mm-dd or yyyymmdd.
  if (extendida ? (t.size() != 10 || t[7] != '-') : t.size() != 8) return std::nullopt;
  // The offsets differ because the extended form has a hyphen before the month and another before
  // the day.
  const std::optional<int> mes = digitos(t, extendida ? 5 : 4, 2);
  const std::optional<int> dia = digitos(t, extendida ? 8 : 6, 2);
  return mes && dia ? Date::from_ymd(*anio, *mes, *dia) : std::nullopt;
}

// Presets "mes" and "anio" win over any dates in the query. Other preset values are ignored, and a
// date that cannot be read counts as absent.
RangoInforme _rango_informe(const http::Request& request) {
  const Date hoy = core::today_local();
  const Date primero_anio = Date::from_ymd(hoy.year(), 1, 1).value();
  const auto leer = [&](std::string_view clave) -> std::optional<Date> {
    const std::optional<std::string> v = request.query.get(clave);
    return v ? leer_fecha_informe(core::text::strip(*v)) : std::nullopt;
  };
  std::optional<Date> desde = leer("desde");
  std::optional<Date> hasta = leer("hasta");
  const std::string preset = request.query.get("preset", "");

  RangoInforme rango;
  if (preset == "mes") {
    rango = {Date::from_ymd(hoy.year(), hoy.month(), 1).value(), hoy, "mes"};
  } else if (preset == "anio") {
    rango = {primero_anio, hoy, "anio"};
  } else if (desde || hasta) {
    // One date is enough, and the missing end is filled in. If today is 2026-05-14, a lone `hasta`
    // of 2026-03-31 gives 2026-01-01 to 2026-03-31.
    rango = {desde.value_or(primero_anio), hasta.value_or(hoy), "personalizado"};
  } else {
    rango = {primero_anio, hoy, "anio"};
  }
  // Ends given in reverse are exchanged, so the figures always receive an ordered range. A lone
  // `desde` in the future also ends up here and gives today to `desde`.
  if (rango.desde > rango.hasta) std::swap(rango.desde, rango.hasta);
  return rango;
}

InformesCalculados _calcular_informes(const domain::Taller& taller, const Date& desde, const Date& hasta) {
  // Must stay a named local that lives until the return, because every query below depends on the
  // workshop it sets.
  domain::UsarTaller scope(taller.id.get());
  InformesCalculados r;
  r.presupuestos = presupuestos_por_estado(desde, hasta);
  r.ordenes_estado = ordenes_por_estado(desde, hasta);
  r.ordenes_tipo = ordenes_por_tipo(desde, hasta);
  r.facturacion = facturacion_por_mes(desde, hasta);
  return r;
}

// ---------------------------------------------------------------- charts

double a_double(const Decimal& valor) { return std::strtod(valor.to_string().c_str(), nullptr); }

namespace {

// Builds three parallel arrays in which index i describes row i. `color` receives both the row and
// its index, so a chart can colour by key or by position.
template <class Color>
json grafica_filas(const std::vector<FilaEstado>& filas, Color color) {
  json etiquetas = json::array(), numeros = json::array(), colores = json::array();
  for (std::size_t i = 0; i < filas.size(); ++i) {
    etiquetas.push_back(filas[i].etiqueta);
    numeros.push_back(filas[i].numero);
    colores.push_back(std::string(color(filas[i], i)));
  }
  return {{"etiquetas", std::move(etiquetas)}, {"numeros", std::move(numeros)}, {"colores", std::move(colores)}};
}

}  // namespace

// Coloured by key, so a state keeps its colour wherever its row stands.
json grafica_presupuestos(const InformePresupuestos& informe) {
  return grafica_filas(informe.filas,
                       [](const FilaEstado& f, std::size_t) { return color_de(COLORES_PRESUPUESTO, f.clave); });
}

json grafica_ordenes_estado(const InformeOrdenes& informe) {
  return grafica_filas(informe.filas,
                       [](const FilaEstado& f, std::size_t) { return color_de(COLORES_OR_ESTADO, f.clave); });
}

// Coloured by position. The rows come in enumeration order, so a type keeps its colour between
// ranges but adding a type in the middle shifts the later ones.
json grafica_ordenes_tipo(const InformeOrdenes& informe) {
  return grafica_filas(informe.filas, [](const FilaEstado&, std::size_t i) { return color_tipo(i); });
}

// Amounts become doubles just for drawing; the tables format their text from the exact decimals.
json grafica_facturacion(const InformeFacturacion& informe) {
  json etiquetas = json::array(), base = json::array(), iva = json::array(), total = json::array();
  for (const FilaMes& m : informe.meses) {
    etiquetas.push_back(m.mes);
    base.push_back(a_double(m.base_imponible));
    iva.push_back(a_double(m.cuota_iva));
    total.push_back(a_double(m.total));
  }
  return {{"etiquetas", std::move(etiquetas)}, {"base", std::move(base)}, {"iva", std::move(iva)},
          {"total", std::move(total)}};
}

}  // namespace vel::ui

// ---------------------------------------------------------------- screens

namespace vel::ui {

namespace {

constexpr std::string_view kPagina = "vel_ui/taller/informes.html";
constexpr std::string_view kTipoPorDefecto = "presupuestos";

std::string url_informes(const http::Request& request) { return url_o(request, "vel_ui:informes", "/informes/"); }

// The query of a range (and tab) for the links of the page.
std::string consulta_rango(const RangoInforme& rango, std::string_view tipo = "") {
  // The preset travels with the dates because _rango_informe recomputes "mes" and "anio" from
  // today and uses the dates only for a custom range.
  http::MultiDict q;
  if (!tipo.empty()) q.add("tipo", std::string(tipo));
  q.add("preset", rango.preset);
  q.add("desde", rango.desde.iso());
  q.add("hasta", rango.hasta.iso());
  return "?" + q.urlencode();
}

// `colores` is the colour array of the chart built from the same rows, so table and chart agree
// line by line. A row beyond its end takes COLOR_SIN_TABLA.
json filas_json(const std::vector<FilaEstado>& filas, const json& colores) {
  json out = json::array();
  for (std::size_t i = 0; i < filas.size(); ++i) {
    const FilaEstado& f = filas[i];
    out.push_back({{"clave", f.clave},
                   {"etiqueta", f.etiqueta},
                   {"numero", f.numero},
                   {"importe", f.importe.to_string()},
                   {"importe_txt", pdf::eur(f.importe)},
                   {"color", i < colores.size() ? colores[i] : json(std::string(COLOR_SIN_TABLA))}});
  }
  return out;
}

// `grafica` must be the chart made from this same report and must hold "colores": reading a
// missing key from a const json object is undefined behaviour.
json presupuestos_json(const InformePresupuestos& inf, const json& grafica) {
  return {{"filas", filas_json(inf.filas, grafica["colores"])},
          {"total_numero", inf.total_numero},
          {"total_importe", inf.total_importe.to_string()},
          {"total_importe_txt", pdf::eur(inf.total_importe)},
          {"tasa_conversion", inf.tasa_conversion.to_string()},
          {"tasa_conversion_txt", pdf::num(inf.tasa_conversion, 1) + " %"}};
}

json ordenes_json(const InformeOrdenes& inf, const json& grafica) {
  return {{"filas", filas_json(inf.filas, grafica["colores"])},
          {"total_numero", inf.total_numero},
          {"total_importe", inf.total_importe.to_string()},
          {"total_importe_txt", pdf::eur(inf.total_importe)}};
}

json facturacion_json(const InformeFacturacion& inf) {
  json meses = json::array();
  for (const FilaMes& m : inf.meses)
    meses.push_back({{"mes", m.mes},
                     {"base_txt", pdf::eur(m.base_imponible)},
                     {"iva_txt", pdf::eur(m.cuota_iva)},
                     {"total_txt", pdf::eur(m.total)}});
  return {{"meses", std::move(meses)},
          {"hay_meses", !inf.meses.empty()},
          {"total_base_txt", pdf::eur(inf.total_base)},
          {"total_iva_txt", pdf::eur(inf.total_iva)},
          {"total_total_txt", pdf::eur(inf.total_total)}};
}

// Amounts go out twice, as plain decimal text and as formatted text for display.
json detalle_json(const InformeFacturacionDetalle& d) {
  return {{"n_emitidas", d.n_emitidas},
          {"n_anuladas", d.n_anuladas},
          {"n_rectificativas", d.n_rectificativas},
          {"total_facturado", d.total_facturado.to_string()},
          {"total_facturado_txt", pdf::eur(d.total_facturado)},
          {"total_anulado", d.total_anulado.to_string()},
          {"total_anulado_txt", pdf::eur(d.total_anulado)},
          {"n_registradas_aeat", d.n_registradas_aeat},
          {"n_no_registradas_aeat", d.n_no_registradas_aeat},
          {"n_pagadas", d.n_pagadas},
          {"importe_pagadas", d.importe_pagadas.to_string()},
          {"importe_pagadas_txt", pdf::eur(d.importe_pagadas)},
          {"n_pendientes_cobro", d.n_pendientes_cobro},
          {"importe_pendientes_cobro", d.importe_pendientes_cobro.to_string()},
          {"importe_pendientes_cobro_txt", pdf::eur(d.importe_pendientes_cobro)},
          {"por_mes", facturacion_json(d.por_mes)}};
}

// The body and totals rows of a PDF table.
struct SeccionInformeFilas {
  std::vector<std::vector<std::string>> filas;
  std::optional<std::vector<std::string>> total;
};

// The PDF rows of a grouped figure and its totals row.
SeccionInformeFilas filas_pdf(const std::vector<FilaEstado>& filas, std::int64_t total_numero,
                              const Decimal& total_importe) {
  // Cells come as label, count and amount, the order of the three columns declared in
  // informes_pdf. States or types with no documents still get a line.
  SeccionInformeFilas s;
  for (const FilaEstado& f : filas) s.filas.push_back({f.etiqueta, std::to_string(f.numero), pdf::eur(f.importe)});
  s.total = {"TOTAL", std::to_string(total_numero), pdf::eur(total_importe)};
  return s;
}

}  // namespace

// Without a workshop the page is still shown, with its range and tabs but no figures, whereas the
// downloads redirect here.
http::Response informes(const Engine& engine, http::Request& request) {
  return con_taller_o_vacio(request, [&](const std::optional<domain::Taller>& taller) {
    const RangoInforme rango = _rango_informe(request);
    std::string tipo = request.query.get("tipo", "");
    // Settled before `tipo` is used in links, in the "tab_" key and in the choice of figures, so
    // free text from the query reaches none of them.
    if (std::find(TIPOS_INFORME.begin(), TIPOS_INFORME.end(), tipo) == TIPOS_INFORME.end())
      tipo = std::string(kTipoPorDefecto);

    const std::string base = url_informes(request);
    json pestanas = json::array();
    for (const auto& [valor, titulo] : {std::pair{"presupuestos", "Presupuestos"}, std::pair{"ordenes", "Órdenes"},
                                        std::pair{"facturacion", "Facturación"}})
      pestanas.push_back({{"valor", valor}, {"titulo", titulo}, {"activa", tipo == valor},
                          {"url", base + consulta_rango(rango, valor)}});
    json presets = json::array();
    for (const auto& [valor, titulo] : {std::pair{"mes", "Este mes"}, std::pair{"anio", "Este año"}}) {
      // Preset links keep the open tab but carry no dates. With no range in the query
      // _rango_informe answers "anio", so "Este año" is the one marked active.
      http::MultiDict q{{"tipo", tipo}, {"preset", valor}};
      presets.push_back({{"valor", valor}, {"titulo", titulo}, {"activo", rango.preset == valor},
                         {"url", base + "?" + q.urlencode()}});
    }

    json contexto = {{"titulo", "Informes"},
                     {"desde", rango.desde.iso()},
                     {"hasta", rango.hasta.iso()},
                     {"desde_txt", rango.desde.dmy_slash()},
                     {"hasta_txt", rango.hasta.dmy_slash()},
                     {"preset", rango.preset},
                     {"personalizado", rango.preset == "personalizado"},
                     {"tipo", tipo},
                     {"tab_" + tipo, true},
                     {"sin_taller", !taller.has_value()},
                     {"informes_url", base},
                     {"pestanas", std::move(pestanas)},
                     {"presets", std::move(presets)},
                     {"excel_url", url_o(request, "vel_ui:informes_excel", "/informes/excel/") + consulta_rango(rango)},
                     {"pdf_url", url_o(request, "vel_ui:informes_pdf", "/informes/pdf/") + consulta_rango(rango)}};
    // Everything below queries data and needs a workshop.
    if (!taller) return render_page(engine, request, kPagina, std::move(contexto));

    json graficas = json::object();
    if (tipo == "presupuestos") {
      const InformePresupuestos p = presupuestos_por_estado(rango.desde, rango.hasta);
      graficas["presupuestos"] = grafica_presupuestos(p);
      // The estimates tab also draws the monthly billing chart, which costs the extra billing
      // queries here.
      graficas["facturacion"] = grafica_facturacion(facturacion_por_mes(rango.desde, rango.hasta));
      contexto["presupuestos"] = presupuestos_json(p, graficas["presupuestos"]);
      // These two counts are single states. With 3 aceptado and 2 convertido the page gets 3 here,
      // while the conversion rate counts 5.
      const auto numero = [&](std::string_view clave) {
        const std::optional<FilaEstado> f = p.fila(clave);
        return f ? f->numero : std::int64_t{0};
      };
      contexto["presupuestos_aceptados"] = numero(domain::EstadoPresupuesto::aceptado);
      contexto["presupuestos_rechazados"] = numero(domain::EstadoPresupuesto::rechazado);
    } else if (tipo == "ordenes") {
      const InformeOrdenes estado = ordenes_por_estado(rango.desde, rango.hasta);
      const InformeOrdenes tipo_or = ordenes_por_tipo(rango.desde, rango.hasta);
      graficas["ordenes_estado"] = grafica_ordenes_estado(estado);
      graficas["ordenes_tipo"] = grafica_ordenes_tipo(tipo_or);
      contexto["ordenes_estado"] = ordenes_json(estado, graficas["ordenes_estado"]);
      contexto["ordenes_tipo"] = ordenes_json(tipo_or, graficas["ordenes_tipo"]);
    } else {
      const InformeFacturacionDetalle d = facturacion_detalle(rango.desde, rango.hasta);
      // Reuses the monthly figures already inside the detail instead of querying them again.
      graficas["facturacion"] = grafica_facturacion(d.por_mes);
      contexto["fact_det"] = detalle_json(d);
    }
    // Has to come before the next line, which moves the charts away.
    contexto["datos_graficas_script"] = core::templates::json_script(graficas, "datos-graficas");
    contexto["datos_graficas"] = std::move(graficas);
    return render_page(engine, request, kPagina, std::move(contexto));
  });
}

http::Response informes_excel(const Engine&, http::Request& request) {
  // The open tab plays no part in the download: the workbook receives all four reports for the
  // range.
  const std::optional<domain::Taller> taller = _taller(request);
  if (!taller) return http::Response::redirect(url_informes(request));
  const RangoInforme rango = _rango_informe(request);
  const InformesCalculados i = _calcular_informes(*taller, rango.desde, rango.hasta);
  return http::Response::file(libro_informes(i.presupuestos, i.ordenes_estado, i.ordenes_tipo, i.facturacion),
                              "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                              "informes_" + rango.desde.iso() + "_" + rango.hasta.iso() + ".xlsx",
                              http::Disposition::attachment);
}

http::Response informes_pdf(const Engine&, http::Request& request) {
  const std::optional<domain::Taller> taller = _taller(request);
  if (!taller) return http::Response::redirect(url_informes(request));
  const RangoInforme rango = _rango_informe(request);
  const InformesCalculados i = _calcular_informes(*taller, rango.desde, rango.hasta);

  const std::vector<pdf::ColumnaInforme> por_estado{
      {"Estado", 6, pdf::Alinear::izquierda}, {"Nº", 2, pdf::Alinear::derecha}, {"Importe", 4, pdf::Alinear::derecha}};
  const std::vector<pdf::ColumnaInforme> por_tipo{
      {"Tipo", 6, pdf::Alinear::izquierda}, {"Nº", 2, pdf::Alinear::derecha}, {"Importe", 4, pdf::Alinear::derecha}};
  std::vector<pdf::SeccionInforme> secciones;
  // The columns are copied because `por_estado` serves two sections, while the rows arrive by
  // value and are moved on.
  const auto seccion = [&](std::string titulo, const std::vector<pdf::ColumnaInforme>& columnas,
                           SeccionInformeFilas s) {
    secciones.push_back({std::move(titulo), columnas, std::move(s.filas), std::move(s.total)});
  };
  seccion("Presupuestos por estado   (tasa de conversión: " + pdf::num(i.presupuestos.tasa_conversion, 1) + " %)",
          por_estado,
          filas_pdf(i.presupuestos.filas, i.presupuestos.total_numero, i.presupuestos.total_importe));
  seccion("Órdenes por estado", por_estado,
          filas_pdf(i.ordenes_estado.filas, i.ordenes_estado.total_numero, i.ordenes_estado.total_importe));
  seccion("Órdenes por tipo", por_tipo,
          filas_pdf(i.ordenes_tipo.filas, i.ordenes_tipo.total_numero, i.ordenes_tipo.total_importe));
  // Each row must have four cells, matching the columns given in the call below. With no invoices
  // the section has just its totals line.
  SeccionInformeFilas meses;
  for (const FilaMes& m : i.facturacion.meses)
    meses.filas.push_back({m.mes, pdf::eur(m.base_imponible), pdf::eur(m.cuota_iva), pdf::eur(m.total)});
  meses.total = {"TOTAL", pdf::eur(i.facturacion.total_base), pdf::eur(i.facturacion.total_iva),
                 pdf::eur(i.facturacion.total_total)};
  seccion("Facturación por mes",
          {{"Mes", 4, pdf::Alinear::izquierda},
           {"Base imponible", 4, pdf::Alinear::derecha},
           {"IVA", 3, pdf::Alinear::derecha},
           {"Total", 4, pdf::Alinear::derecha}},
          std::move(meses));

  const std::string rango_txt = "Del " + rango.desde.dmy_slash() + " al " + rango.hasta.dmy_slash();
  // Sent inline for the browser to display, unlike the workbook, which is an attachment. The file
  // name uses ISO dates and the text inside day-first ones.
  return http::Response::file(pdf::pdf_informe(*taller, "Informe de actividad", rango_txt, secciones),
                              "application/pdf", "informe_" + rango.desde.iso() + "_" + rango.hasta.iso() + ".pdf",
                              http::Disposition::inline_);
}

// The route names and paths are repeated in the url_o calls above, such as "vel_ui:informes_excel"
// with "/informes/excel/", so a change must be made in both places.
void rutas_informes(Pantallas& p) {
  p.add("informes/", "informes", GESTION, {"GET"}, informes);
  p.add("informes/excel/", "informes_excel", GESTION, {"GET"}, informes_excel);
  p.add("informes/pdf/", "informes_pdf", GESTION, {"GET"}, informes_pdf);
}

}  // namespace vel::ui
