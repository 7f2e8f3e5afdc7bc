#pragma once
// The report workbook: the four activity figures in one XLSX workbook of
// four sheets (estimates by state, orders by state, orders by type,
// invoicing by month), each with a header row, one row per figure row and
// a totals row; amounts in euro format. Figures stay exact decimals until
// they are written into a cell.
#include <string>
#include <string_view>

#include "vel_ui/views/informes.h"

namespace vel::ui {

// Number format of the amount cells: thousands grouped, two decimals, a
// blank and the euro sign.
inline constexpr std::string_view FORMATO_EUR = "#,##0.00\\ \"€\"";

// Fills (RGB) and the colour of the header rows' bottom border.
inline constexpr unsigned CAB_RELLENO = 0xEFF2F7;
inline constexpr unsigned TOTAL_RELLENO = 0xF7F9FB;
inline constexpr unsigned BORDE_CABECERA = 0xD2D7DE;

// The workbook's bytes. std::runtime_error when the writer fails.
std::string libro_informes(const InformePresupuestos& presupuestos, const InformeOrdenes& ordenes_estado,
                           const InformeOrdenes& ordenes_tipo, const InformeFacturacion& facturacion);

}  // namespace vel::ui
