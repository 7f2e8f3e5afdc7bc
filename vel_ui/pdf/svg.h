#pragma once
// Vector drawings (SVG files) on a page of a printed document: the outlines,
// shapes and groups of the file, with their transforms and their fill and
// stroke colours, drawn as PDF paths scaled to a given width. Text, images,
// gradients and references inside the drawing are not drawn.
//
// SVG++ (with its rapidxml_ns adapter) is only included in svg.cpp.
#include <optional>
#include <string>
#include <string_view>

#include "vel_ui/pdf/pagina.h"

namespace vel::ui::pdf {

struct CajaSvg {
  double x = 0;
  double y = 0;
  double ancho = 0;
  double alto = 0;
};

// The view box of the drawing's root element, or none when the text is not
// an SVG document with a view box of positive size. Never throws.
std::optional<CajaSvg> viewbox_svg(std::string_view svg) noexcept;

// Draws the SVG document with the top-left corner of its view box at (x, y)
// mm, scaled so the view box is `ancho` mm wide (its height in proportion).
// ErrorPdf when the text is not a readable SVG document with a view box.
void dibujar_svg(DocumentoPdf& pdf, std::string_view svg, double x, double y, double ancho);

}  // namespace vel::ui::pdf
