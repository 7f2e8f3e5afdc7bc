#pragma once
// The invoice screens: the issue wizard of a repair order and the
// rectifying wizard of an invoice (the user issues the invoice by hand in
// the tax agency's web application from the copy blocks shown, comes back
// and types what the agency gave), the invoice list and its live search,
// the invoice page with its payment block, the pure cancellation and the
// download of the agency's PDF archived with an invoice. Every screen needs
// a GESTION role.
#include <string>
#include <string_view>

#include "vel_core/decimal.h"
#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_domain/models/factura.h"
#include "vel_domain/models/orden.h"
#include "vel_ui/views/pantalla.h"
#include "vel_verifactu/ports.h"

namespace vel::ui {

// Messages of the wizards.
inline constexpr std::string_view MSG_SIMPLIFICADAS_NO_PERMITIDAS =
    "Este taller no permite facturas simplificadas: completa el NIF del cliente antes de facturar.";
inline constexpr std::string_view MSG_TIPO_RECTIFICATIVO_EN_OR =
    "Una orden de reparación se factura como F1, F2 o F3: las rectificativas (R1 a R5) se emiten desde la factura "
    "que corrigen.";
inline constexpr std::string_view MSG_PDF_NO_PDF = "El justificante debe ser un fichero PDF.";
inline constexpr std::string_view MSG_PDF_GRANDE = "El PDF no puede superar los 10 MB.";
inline constexpr std::string_view MSG_SIN_PDF = "Esta factura no tiene PDF archivado.";
// Largest agency PDF accepted, in bytes (10 MB).
inline constexpr std::size_t PDF_SEDE_MAX_BYTES = 10'485'760;

// Two decimals, decimal point, no thousands separator (2345.5 → "2345.50").
std::string _fmt(const core::Decimal& valor);
// A quantity in positional notation without trailing zeros ("1.000" → "1",
// "2.500" → "2.5", "100" → "100").
std::string _fmt_cantidad(const core::Decimal& valor);
// _fmt with a decimal comma, for display ("2345,50").
std::string _fmt_es(const core::Decimal& valor);

// The invoice of a repair order as the fiscal port sees it: the order's live
// lines, the VAT groups in order of first appearance, the totals, the
// customer's fiscal identity (the company's when asked and complete) and
// the workshop as issuer, dated today (Europe/Madrid). The caller has made
// the order's workshop the current one.
verifactu::DatosFactura _construir_datos_factura(const domain::OrdenReparacion& orden, std::string_view tipo,
                                                 const std::string& numero_propuesto, bool usar_datos_empresa);
// The full rectification of an invoice: its live lines with quantity, base
// and VAT negated, and the recipient frozen in the invoice.
verifactu::DatosFactura _construir_datos_rectificativa(const domain::Factura& factura, std::string_view tipo,
                                                       const std::string& numero_propuesto);

// The agency's PDF brought back with an invoice: none (or an empty file
// field) passes; a name not ending in ".pdf" or more than
// PDF_SEDE_MAX_BYTES are refused with a core::ValidationError on
// "pdf_externo".
void _validar_pdf_sede(const core::http::UploadedFile* pdf_file);

core::http::Response or_facturar(const Engine& engine, core::http::Request& request);
core::http::Response factura_rectificar(const Engine& engine, core::http::Request& request);
core::http::Response facturas_list(const Engine& engine, core::http::Request& request);
core::http::Response facturas_buscar(const Engine& engine, core::http::Request& request);
core::http::Response factura_detail(const Engine& engine, core::http::Request& request);
core::http::Response factura_anular(const Engine& engine, core::http::Request& request);
core::http::Response factura_cobro(const Engine& engine, core::http::Request& request);
core::http::Response factura_pdf(const Engine& engine, core::http::Request& request);

void rutas_facturacion(Pantallas& p);

}  // namespace vel::ui
