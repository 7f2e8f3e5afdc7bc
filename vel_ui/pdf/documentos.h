#pragma once
// Printed documents: the repair order and the estimate as A4 PDF files, built
// offline from the records, with the workshop's logo and an optional
// watermark; and the number formats, the Windows-1252 text filter and the
// colours that every printed document shares.
//
// The screens and the portal call pdf_orden / pdf_presupuesto inside the
// workshop's tenant context; the branding look-ups name the workshop
// themselves, so they work in any context.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/decimal.h"
#include "vel_domain/models.h"
#include "vel_ui/pdf/pagina.h"

namespace vel::ui::pdf {

// Height of the header logo, in mm.
inline constexpr double LOGO_ALTO_MAX_MM = 18.0;
// Widest a header logo is drawn, in mm (its height shrinks to keep its
// proportions), so the workshop block always keeps room beside it.
inline constexpr double LOGO_ANCHO_MAX_MM = 80.0;
// Watermark width as a fraction of the 186 mm text width (111.6 mm).
inline constexpr double MARCA_AGUA_PCT_ANCHO = 0.6;
// Widths in mm of the six columns of the line table (sum 186).
inline constexpr std::array<double, 6> COLS{78, 16, 24, 16, 16, 36};

inline constexpr Rgb GRIS{90, 100, 115};    // secondary text
inline constexpr Rgb LINEA{210, 215, 222};  // horizontal rules
inline constexpr Rgb CAB{240, 243, 247};    // fill of table header rows
inline constexpr Rgb TINTA{20, 30, 45};     // main text
inline constexpr Rgb AZUL_TOTAL{11, 92, 171};

// Spanish notation: "." between thousands, "," before the decimals, exactly
// `decimales` decimals rounded half to even (2345.5 → "2.345,50",
// 0.125 → "0,12").
std::string num(const core::Decimal& valor, int decimales = 2);
std::string num(std::int64_t valor, int decimales = 2);
// num with 2 decimals, a blank and "€" ("1.234,56 €"), in UTF-8.
std::string eur(const core::Decimal& valor);

// The UTF-8 text as Windows-1252 bytes for the core fonts; every character
// outside that code page (and any byte that is not UTF-8) becomes "?".
// Never fails; none gives the empty text.
std::string safe(std::string_view texto);
std::string safe(const std::string& texto);
std::string safe(const char* texto);
std::string safe(const std::optional<std::string>& texto);

// Zero, one or two address lines of a customer (UTF-8): `direccion` when
// set; then postal code, town and "(province)", the non-empty ones joined by
// blanks, when that is not blank.
std::vector<std::string> direccion_cliente(const domain::Cliente& cliente);

// Bytes of a usable image (a stored file that decodes as PNG or JPEG), or
// none; never throws. The workshop's own logo:
std::optional<std::string> logo_bytes_taller(const domain::Taller& taller);
// The branding image of `destino`; when it is not usable, the workshop's logo
// for every destination except the watermark, which never falls back.
std::optional<std::string> logo_bytes_branding(const domain::Taller& taller, std::string_view destino);
std::optional<std::string> marca_agua_bytes(const domain::Taller& taller);

// A document that draws the watermark centred on every page before its
// content, so the content lies over it.
class PDFConMarcaAgua : public DocumentoPdf {
 public:
  PDFConMarcaAgua(std::optional<std::string> datos, double ancho_mm)
      : marca_agua_datos(std::move(datos)), marca_agua_w(ancho_mm) {}

  std::optional<std::string> marca_agua_datos;
  double marca_agua_w = 0;

 protected:
  void header() override;

 private:
  bool probada_ = false;
  std::optional<int> imagen_;
  double alto_mm_ = 0;
};

// What the shared builder prints besides the workshop.
struct DatosDocumento {
  std::string titulo;
  std::string numero;
  std::string fecha;  // already formatted
  std::string estado;
  domain::Cliente cliente;
  domain::Vehiculo vehiculo;
  std::vector<domain::LineaDocumento> lineas;  // in print order
  core::Decimal base;
  core::Decimal iva;
  core::Decimal total;
  std::string detalle;
  std::string pie;
  std::string destino_logo;  // a DestinoBranding value; empty: the workshop's logo
};

// The repair-order and estimate layout, as PDF bytes. ErrorPdf only when the
// PDF writer itself fails; image problems leave the image out.
std::string documento_pdf(const domain::Taller& taller, const DatosDocumento& datos);

// The repair order with its live lines in line order.
std::string pdf_orden(const domain::OrdenReparacion& orden);
// The estimate with its live lines in line order.
std::string pdf_presupuesto(const domain::Presupuesto& presupuesto);

}  // namespace vel::ui::pdf
