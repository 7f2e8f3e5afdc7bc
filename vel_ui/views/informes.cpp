#include "vel_ui/views/informes.h"

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <utility>

#include "vel_core/text.h"
#include "vel_domain/models/factura.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/presupuesto.h"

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

FilaEstado* fila_de(std::vector<FilaEstado>& filas, std::string_view clave) {
  for (FilaEstado& f : filas)
    if (f.clave == clave) return &f;
  return nullptr;
}

// The instant of local midnight at the start of `dia` (Europe/Madrid).
core::Instant inicio_del_dia(const Date& dia) { return core::from_madrid(dia, core::TimeOfDay{}); }

Decimal decimal_o_cero(const orm::Value& v) { return v.is<Decimal>() ? v.as<Decimal>() : CERO; }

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
  auto consulta = Presupuesto::objects().filter({{"fecha__gte", desde}, {"fecha__lte", hasta}});
  if (!estado.empty()) consulta = consulta.filter({{"estado", estado}});

  InformePresupuestos informe;
  informe.filas = filas_vacias(domain::EstadoPresupuesto::choices());
  // Summed document by document from the computed totals, so that the
  // report matches what every estimate shows.
  for (const Presupuesto& p : consulta.all()) {
    FilaEstado* fila = fila_de(informe.filas, p.estado.get());
    if (!fila) continue;
    fila->numero += 1;
    fila->importe += p.total();
  }
  for (const FilaEstado& f : informe.filas) {
    informe.total_numero += f.numero;
    informe.total_importe += f.importe;
  }

  const auto numero = [&](std::string_view clave) {
    const FilaEstado* f = fila_de(informe.filas, clave);
    return f ? f->numero : std::int64_t{0};
  };
  const std::int64_t aceptados =
      numero(domain::EstadoPresupuesto::aceptado) + numero(domain::EstadoPresupuesto::convertido);
  const std::int64_t decididos = aceptados + numero(domain::EstadoPresupuesto::rechazado);
  if (decididos > 0)
    informe.tasa_conversion =
        Decimal::divide(Decimal(aceptados * 100), Decimal(decididos), 1, core::Rounding::half_even);
  return informe;
}

InformeOrdenes _ordenes_agrupadas(const Date& desde, const Date& hasta, std::string_view campo,
                                  const orm::Choices& choices, std::string_view estado) {
  if (campo != "estado" && campo != "tipo") throw std::invalid_argument("Campo de agrupación no válido");
  auto consulta = OrdenReparacion::objects().filter({{"fecha_apertura__gte", inicio_del_dia(desde)}});
  // The range ends at the local midnight after `hasta`; the last calendar
  // day has no next day and leaves the range open.
  if (hasta < Date::from_ymd(9999, 12, 31).value())
    consulta = consulta.filter({{"fecha_apertura__lt", inicio_del_dia(hasta.add_days(1))}});
  if (!estado.empty()) consulta = consulta.filter({{"estado", estado}});

  InformeOrdenes informe;
  informe.filas = filas_vacias(choices);
  for (const OrdenReparacion& o : consulta.all()) {
    FilaEstado* fila = fila_de(informe.filas, campo == "estado" ? o.estado.get() : o.tipo.get());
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

InformeOrdenes ordenes_por_estado(const Date& desde, const Date& hasta, std::string_view estado) {
  return _ordenes_agrupadas(desde, hasta, "estado", domain::EstadoOR::choices(), estado);
}

InformeOrdenes ordenes_por_tipo(const Date& desde, const Date& hasta) {
  return _ordenes_agrupadas(desde, hasta, "tipo", domain::TipoOrden::choices(), "");
}

InformeFacturacion facturacion_por_mes(const Date& desde, const Date& hasta) {
  const auto emitidas =
      Factura::objects().filter({{"estado", domain::EstadoFactura::EMITIDA},
                                 {"fecha_expedicion__gte", desde},
                                 {"fecha_expedicion__lte", hasta}});
  // The database sums per day of issue; days fold into months here, exactly.
  std::map<std::string, FilaMes> meses;
  const auto sumar = [&](std::string_view campo, Decimal FilaMes::*destino) {
    for (const orm::GroupRow& g : emitidas.values({"fecha_expedicion"}).sum(campo)) {
      if (g.keys.empty() || !g.keys[0].is<Date>()) continue;
      const std::string mes = clave_mes(g.keys[0].as<Date>());
      FilaMes& fila = meses[mes];
      fila.mes = mes;
      fila.*destino += decimal_o_cero(g.value);
    }
  };
  sumar("base_imponible", &FilaMes::base_imponible);
  sumar("cuota_iva", &FilaMes::cuota_iva);
  sumar("total", &FilaMes::total);

  InformeFacturacion informe;
  informe.meses.reserve(meses.size());
  for (auto& [mes, fila] : meses) {
    informe.total_base += fila.base_imponible;
    informe.total_iva += fila.cuota_iva;
    informe.total_total += fila.total;
    informe.meses.push_back(std::move(fila));
  }
  return informe;
}

InformeFacturacionDetalle facturacion_detalle(const Date& desde, const Date& hasta) {
  InformeFacturacionDetalle d;
  const auto filas = Factura::objects()
                         .filter({{"fecha_expedicion__gte", desde}, {"fecha_expedicion__lte", hasta}})
                         .values_list({"estado", "tipo", "estado_cobro", "referencia_externa", "pdf_externo", "total"});
  for (const auto& f : filas) {
    const std::string estado = texto_de(f[0]);
    const Decimal total = decimal_o_cero(f[5]);
    if (es_rectificativa(texto_de(f[1]))) d.n_rectificativas += 1;
    if (estado == domain::EstadoFactura::EMITIDA) {
      d.n_emitidas += 1;
      d.total_facturado += total;
      // Registered: it has the tax agency's reference or its archived PDF.
      if (!texto_de(f[3]).empty() || !texto_de(f[4]).empty())
        d.n_registradas_aeat += 1;
      else
        d.n_no_registradas_aeat += 1;
      if (texto_de(f[2]) == domain::EstadoCobro::PAGADA) {
        d.n_pagadas += 1;
        d.importe_pagadas += total;
      } else {
        d.n_pendientes_cobro += 1;
        d.importe_pendientes_cobro += total;
      }
    } else if (estado == domain::EstadoFactura::ANULADA) {
      d.n_anuladas += 1;
      d.total_anulado += total;
    }
  }
  d.por_mes = facturacion_por_mes(desde, hasta);
  return d;
}

// ---------------------------------------------------------------- range

namespace {

// Exactly `n` ASCII digits from `pos`.
std::optional<int> digitos(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Day `dia` (1 Monday .. 7 Sunday) of ISO week `semana` of `anio`.
std::optional<Date> fecha_de_semana(int anio, int semana, int dia) {
  if (semana < 1 || semana > 53 || dia < 1 || dia > 7) return std::nullopt;
  const std::optional<Date> cuatro_enero = Date::from_ymd(anio, 1, 4);
  if (!cuatro_enero) return std::nullopt;
  try {
    const Date lunes_1 = cuatro_enero->add_days(1 - cuatro_enero->weekday());
    const Date lunes = lunes_1.add_days((semana - 1) * 7);
    // Week 53 exists only when its Thursday still falls in the year.
    if (semana == 53 && lunes.add_days(3).year() != anio) return std::nullopt;
    return lunes.add_days(dia - 1);
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<Date> leer_fecha_informe(std::string_view t) {
  const std::optional<int> anio = digitos(t, 0, 4);
  if (!anio || t.size() < 7) return std::nullopt;
  // Week dates: "W" after the year, with or without the hyphens.
  const bool extendida = t[4] == '-';
  const std::size_t w = extendida ? 5 : 4;
  if (t[w] == 'W') {
    const std::optional<int> semana = digitos(t, w + 1, 2);
    if (!semana) return std::nullopt;
    std::size_t resto = w + 3;
    if (resto == t.size()) return fecha_de_semana(*anio, *semana, 1);
    if (extendida && t[resto++] != '-') return std::nullopt;
    const std::optional<int> dia = digitos(t, resto, 1);
    if (!dia || resto + 1 != t.size()) return std::nullopt;
    return fecha_de_semana(*anio, *semana, *dia);
  }
  // Calendar dates: yyyy-mm-dd or yyyymmdd.
  if (extendida ? (t.size() != 10 || t[7] != '-') : t.size() != 8) return std::nullopt;
  const std::optional<int> mes = digitos(t, extendida ? 5 : 4, 2);
  const std::optional<int> dia = digitos(t, extendida ? 8 : 6, 2);
  return mes && dia ? Date::from_ymd(*anio, *mes, *dia) : std::nullopt;
}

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
    rango = {desde.value_or(primero_anio), hasta.value_or(hoy), "personalizado"};
  } else {
    rango = {primero_anio, hoy, "anio"};
  }
  if (rango.desde > rango.hasta) std::swap(rango.desde, rango.hasta);
  return rango;
}

InformesCalculados _calcular_informes(const domain::Taller& taller, const Date& desde, const Date& hasta) {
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

json grafica_presupuestos(const InformePresupuestos& informe) {
  return grafica_filas(informe.filas,
                       [](const FilaEstado& f, std::size_t) { return color_de(COLORES_PRESUPUESTO, f.clave); });
}

json grafica_ordenes_estado(const InformeOrdenes& informe) {
  return grafica_filas(informe.filas,
                       [](const FilaEstado& f, std::size_t) { return color_de(COLORES_OR_ESTADO, f.clave); });
}

json grafica_ordenes_tipo(const InformeOrdenes& informe) {
  return grafica_filas(informe.filas, [](const FilaEstado&, std::size_t i) { return color_tipo(i); });
}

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
