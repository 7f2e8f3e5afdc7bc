#pragma once
// The workshop's activity figures over an inclusive date range (estimates by
// state with the conversion rate, repair orders by state and by type,
// invoicing by month and its detail), the chart data drawn from them, and
// the report screens: the page with three tabs, the workbook and the PDF.
//
// Every figure function reads the live rows of the current workshop, so it
// runs inside usar_taller. Amounts are exact decimals in euros; only the
// chart data turn them into floating point, for drawing.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/datetime.h"
#include "vel_core/decimal.h"
#include "vel_core/http/request.h"
#include "vel_core/orm/field.h"
#include "vel_domain/models/taller.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

// 0.00, the start value of every sum.
inline const core::Decimal CERO = core::Decimal::from_units(0, 2);

// One row of a grouped figure: an enumeration value, its label, how many
// documents hold it and the sum of their totals.
struct FilaEstado {
  std::string clave;
  std::string etiqueta;
  std::int64_t numero = 0;
  core::Decimal importe = CERO;
};

struct InformePresupuestos {
  std::vector<FilaEstado> filas;  // one per estimate state, in enumeration order
  std::int64_t total_numero = 0;
  core::Decimal total_importe = CERO;
  // Accepted (aceptado + convertido) over decided (accepted + rechazado) × 100,
  // one decimal with ties to even; CERO when nothing was decided.
  core::Decimal tasa_conversion = CERO;

  // The row of `clave`, or nothing.
  std::optional<FilaEstado> fila(std::string_view clave) const;
};

struct InformeOrdenes {
  std::vector<FilaEstado> filas;  // one per order state or per order type
  std::int64_t total_numero = 0;
  core::Decimal total_importe = CERO;

  std::optional<FilaEstado> fila(std::string_view clave) const;
};

struct FilaMes {
  std::string mes;  // "YYYY-MM"
  core::Decimal base_imponible = CERO;
  core::Decimal cuota_iva = CERO;
  core::Decimal total = CERO;
};

struct InformeFacturacion {
  std::vector<FilaMes> meses;  // ascending, only months with invoices
  core::Decimal total_base = CERO;
  core::Decimal total_iva = CERO;
  core::Decimal total_total = CERO;
};

struct InformeFacturacionDetalle {
  std::int64_t n_emitidas = 0;
  std::int64_t n_anuladas = 0;
  std::int64_t n_rectificativas = 0;
  core::Decimal total_facturado = CERO;
  core::Decimal total_anulado = CERO;
  std::int64_t n_registradas_aeat = 0;
  std::int64_t n_no_registradas_aeat = 0;
  std::int64_t n_pagadas = 0;
  core::Decimal importe_pagadas = CERO;
  std::int64_t n_pendientes_cobro = 0;
  core::Decimal importe_pendientes_cobro = CERO;
  InformeFacturacion por_mes;
};

// The report tabs.
inline constexpr std::array<std::string_view, 3> TIPOS_INFORME = {"presupuestos", "ordenes", "facturacion"};

// Live estimates whose `fecha` lies in [desde, hasta], by state; `estado`
// (empty: all) keeps only those in that state. Seven rows always.
InformePresupuestos presupuestos_por_estado(const core::Date& desde, const core::Date& hasta,
                                            std::string_view estado = "");
// Live repair orders opened (local date of fecha_apertura) in the range, by
// state; `estado` as above.
InformeOrdenes ordenes_por_estado(const core::Date& desde, const core::Date& hasta, std::string_view estado = "");
// The same by order type.
InformeOrdenes ordenes_por_tipo(const core::Date& desde, const core::Date& hasta);
// The core of both: grouped by `campo` ("estado" or "tipo") over the values
// of `choices`. An order whose stored value is none of them is not counted.
InformeOrdenes _ordenes_agrupadas(const core::Date& desde, const core::Date& hasta, std::string_view campo,
                                  const core::orm::Choices& choices, std::string_view estado = "");
// Issued invoices (cancelled ones left out) whose fecha_expedicion lies in
// the range, summed by the database per month.
InformeFacturacion facturacion_por_mes(const core::Date& desde, const core::Date& hasta);
// Every invoice of the range, issued or cancelled: counts and sums by state,
// type, registration with the tax agency and payment.
InformeFacturacionDetalle facturacion_detalle(const core::Date& desde, const core::Date& hasta);

// The date range of a report request.
struct RangoInforme {
  core::Date desde;
  core::Date hasta;
  std::string preset;  // "mes", "anio" or "personalizado"
};
// A date of a report request: yyyy-mm-dd, yyyymmdd, or a week date
// (yyyy-Www, yyyyWww, yyyy-Www-d, yyyyWwwd); nothing for anything else or an
// impossible day.
std::optional<core::Date> leer_fecha_informe(std::string_view texto);
// `desde`, `hasta` and `preset` of the query: preset "mes" is this month up
// to today, "anio" this year up to today; otherwise the dates given (a
// missing desde is 1 January, a missing hasta today) as "personalizado";
// with neither, this year as "anio". Reversed dates are swapped. Today is
// the Madrid local date.
RangoInforme _rango_informe(const core::http::Request& request);

// The four figures of the workbook and the PDF, computed inside usar_taller
// of `taller`, without state filters.
struct InformesCalculados {
  InformePresupuestos presupuestos;
  InformeOrdenes ordenes_estado;
  InformeOrdenes ordenes_tipo;
  InformeFacturacion facturacion;
};
InformesCalculados _calcular_informes(const domain::Taller& taller, const core::Date& desde, const core::Date& hasta);

// Chart data (datos_graficas). A grouped figure becomes {etiquetas, numeros,
// colores}; the colours come from the state tables (grey when missing) or
// the type palette by position.
nlohmann::json grafica_presupuestos(const InformePresupuestos& informe);
nlohmann::json grafica_ordenes_estado(const InformeOrdenes& informe);
nlohmann::json grafica_ordenes_tipo(const InformeOrdenes& informe);
// Invoicing by month becomes {etiquetas, base, iva, total}, the amounts as
// floating-point numbers.
nlohmann::json grafica_facturacion(const InformeFacturacion& informe);
// A decimal as a floating-point number, for drawing and spreadsheet cells.
double a_double(const core::Decimal& valor);

// GET informes/: the reports page.
core::http::Response informes(const Engine& engine, core::http::Request& request);
// GET informes/excel/: the workbook of the range as a download.
core::http::Response informes_excel(const Engine& engine, core::http::Request& request);
// GET informes/pdf/: the activity-report PDF of the range, inline.
core::http::Response informes_pdf(const Engine& engine, core::http::Request& request);

void rutas_informes(Pantallas& p);

}  // namespace vel::ui
