#pragma once
// Printed reports and the bodywork inspection sheet: a generic layout of
// titled tables under the workshop's header (the activity report), and the
// inspection sheet of a repair order with the vehicle's drawing of every view
// that holds damage points, the numbered pins over it and the numbered
// descriptions below. Same page geometry, fonts, colours and text filter as
// the repair order (pdf/documentos.h); no logo and no watermark.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vel_domain/models.h"
#include "vel_domain/models/inspeccion.h"
#include "vel_ui/pdf/documentos.h"

namespace vel::ui::pdf {

// Colour of the pins and of the point numbers in the list.
inline constexpr Rgb ROJO_PIN{214, 40, 40};
// Fill of the even body rows of a report table.
inline constexpr Rgb FILA_PAR{247, 249, 251};

// One view of the inspection drawings: its value, its label, and the size of
// its drawing's view box in drawing units.
struct VistaViewbox {
  std::string_view vista;
  std::string_view etiqueta;
  double ancho_vb;
  double alto_vb;
  // On the page: 110 mm wide for view boxes at least 800 units wide, else 62 mm.
  double ancho_mm() const { return ancho_vb >= 800 ? 110.0 : 62.0; }
  double alto_mm() const { return ancho_mm() * alto_vb / ancho_vb; }
};

// The views in drawing order.
inline constexpr std::array<VistaViewbox, 5> VIEWBOX_INSPECCION{{
    {domain::VistaInspeccion::superior, "Superior", 800, 360},
    {domain::VistaInspeccion::frontal, "Parte delantera", 440, 360},
    {domain::VistaInspeccion::lateral_derecho, "Lado derecho", 800, 340},
    {domain::VistaInspeccion::lateral_izquierdo, "Lado izquierdo", 800, 340},
    {domain::VistaInspeccion::trasera, "Parte trasera", 440, 360},
}};

// A report table column.
struct ColumnaInforme {
  std::string etiqueta;
  double peso = 1;  // relative width
  Alinear alinear = Alinear::izquierda;
};

// A titled table of a report. Every cell arrives already formatted (UTF-8;
// amounts through eur() or num()); the builder only lays out.
struct SeccionInforme {
  std::string titulo;
  std::vector<ColumnaInforme> columnas;
  std::vector<std::vector<std::string>> filas;
  std::optional<std::vector<std::string>> total;  // the totals row, or none
};

// The report header on the current page: the workshop's name and, when not
// blank, its company name and NIF on the left; `titulo` and `rango` on the
// right; then a rule.
void cabecera_taller_informe(DocumentoPdf& pdf, const domain::Taller& taller, std::string_view titulo,
                             std::string_view rango);
// One table across the text width: widths in proportion to the weights, a
// header row, the body rows (even ones shaded) each followed by a rule, and
// the totals row when given.
void tabla_informe(DocumentoPdf& pdf, const std::vector<ColumnaInforme>& columnas,
                   const std::vector<std::vector<std::string>>& filas,
                   const std::optional<std::vector<std::string>>& total);
// One pin centred on (cx, cy) mm: a red disc with a white outline and the
// number in white.
void pin_pdf(DocumentoPdf& pdf, double cx, double cy, std::int64_t numero);

// The tabular report as PDF bytes; `rango` is the text under the title.
std::string pdf_informe(const domain::Taller& taller, std::string_view titulo, std::string_view rango,
                        const std::vector<SeccionInforme>& secciones);

// The folder of the vehicle drawings, "<carroceria>_<vista>.svg": the
// staff app's static folder "inspeccion/".
std::filesystem::path carpeta_dibujos_inspeccion();

// The bodywork inspection sheet of the order, with `puntos` listed in the
// order given (the caller passes the order's live points by number).
// Drawings come from `carpeta` (default: carpeta_dibujos_inspeccion()); a
// missing drawing leaves its view as a plain list. ErrorPdf when a drawing
// that exists cannot be read or the writer fails.
std::string pdf_inspeccion(const domain::OrdenReparacion& orden, const std::vector<domain::PuntoInspeccion>& puntos);
std::string pdf_inspeccion(const domain::OrdenReparacion& orden, const std::vector<domain::PuntoInspeccion>& puntos,
                           const std::filesystem::path& carpeta);

}  // namespace vel::ui::pdf
