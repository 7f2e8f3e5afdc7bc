/*
 * Turns SVG text into outlines on a PDF page. rapidxml_ns parses a private copy of the text and
 * SVG++ walks the tree, calling back into Contexto, which keeps a stack of drawing states, one per
 * open element. Points are converted to page millimetres as they arrive and gathered in one shared
 * list of steps; when a path ends, the list goes to DocumentoPdf::trazado with the current colours
 * and is emptied. Placement and scale are simply the matrix at the bottom of that stack.
 */
#include "vel_ui/pdf/svg.h"

// SVG++ and its XML adapter, header-only; their Boost headers warn under -Wall.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wshadow"
#include <rapidxml_ns/rapidxml_ns.hpp>
#include <svgpp/policy/xml/rapidxml_ns.hpp>
#include <svgpp/svgpp.hpp>
#pragma GCC diagnostic pop

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace vel::ui::pdf {

namespace {

namespace tag = svgpp::tag;

// SVG's affine matrix [a b c d e f]: (x, y) → (a x + c y + e, b x + d y + f).
using Matriz = std::array<double, 6>;

// The product applies `m` first and `p` second, so the order matters. With p scaling by 2 and m
// moving by 10 in x, e is 2 * 10 = 20 and x = 1 lands on 22; swapped, it would land on 12.
Matriz por(const Matriz& p, const Matriz& m) {
  return {p[0] * m[0] + p[2] * m[1], p[1] * m[0] + p[3] * m[1],        p[0] * m[2] + p[2] * m[3],
          p[1] * m[2] + p[3] * m[3], p[0] * m[4] + p[2] * m[5] + p[4], p[1] * m[4] + p[3] * m[5] + p[5]};
}

// Unpacks 0xRRGGBB: 0xFF8000 gives 255, 128, 0.
Rgb color_de(int c) { return {(c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF}; }

// What an element draws with; children start from a copy of their parent's,
// which gives the inherited properties.
struct EstadoSvg {
  // The defaults are SVG's initial values: black fill, no stroke, width 1, non-zero rule.
  Matriz m{1, 0, 0, 1, 0, 0};
  std::optional<Rgb> relleno = Rgb{0, 0, 0};
  std::optional<Rgb> trazo{};
  double grosor = 1;
  bool par_impar = false;
};

class Contexto {
 public:
  // The base state stays at the bottom, since exits pair with enters, so actual() always has an
  // element to return.
  Contexto(DocumentoPdf& pdf, const Matriz& base) : pdf_(pdf) { pila_.push_back({.m = base}); }

  void on_enter_element(tag::element::any) { pila_.push_back(pila_.back()); }
  void on_exit_element() { pila_.pop_back(); }

  // The element's own transform goes on the right: its points pass through it before the
  // transforms of its ancestors.
  void transform_matrix(const boost::array<double, 6>& m) {
    actual().m = por(actual().m, {m[0], m[1], m[2], m[3], m[4], m[5]});
  }

  void path_move_to(double x, double y, tag::coordinate::absolute) { paso(PasoTrazado::Tipo::mover, x, y); }
  void path_line_to(double x, double y, tag::coordinate::absolute) { paso(PasoTrazado::Tipo::linea, x, y); }
  // Transforming the control points is enough, because an affine map of a Bézier curve is the
  // curve of the mapped points.
  void path_cubic_bezier_to(double x1, double y1, double x2, double y2, double x, double y, tag::coordinate::absolute) {
    PasoTrazado p{.tipo = PasoTrazado::Tipo::curva};
    punto(x1, y1, p.x1, p.y1);
    punto(x2, y2, p.x2, p.y2);
    punto(x, y, p.x, p.y);
    pasos_.push_back(p);
  }
  void path_close_subpath() { pasos_.push_back({.tipo = PasoTrazado::Tipo::cerrar}); }
  void path_exit() {
    const auto& e = actual();
    // Points are already in mm here, but the stroke width is still in user units. The square root
    // of the determinant is the scale factor: at 0.2 in both axes it is 0.2, so width 3 becomes
    // 0.6 mm. Unequal scales of 2 and 8 give their geometric mean, 4.
    const double escala = std::sqrt(std::abs(e.m[0] * e.m[3] - e.m[1] * e.m[2]));
    pdf_.trazado(pasos_, e.relleno, e.trazo, e.grosor * escala, e.par_impar);
    pasos_.clear();
  }

  void set(tag::attribute::fill, tag::value::none) { actual().relleno.reset(); }
  void set(tag::attribute::fill, int color) { actual().relleno = color_de(color); }
  void set(tag::attribute::stroke, tag::value::none) { actual().trazo.reset(); }
  void set(tag::attribute::stroke, int color) { actual().trazo = color_de(color); }
  void set(tag::attribute::stroke_width, double w) { actual().grosor = w; }
  void set(tag::attribute::fill_rule, tag::value::evenodd) { actual().par_impar = true; }
  void set(tag::attribute::fill_rule, tag::value::nonzero) { actual().par_impar = false; }
  // currentColor, references to paint servers, ICC colours, "inherit": kept as the parent's.
  template <class Attr, class... Args>
  void set(Attr, const Args&...) {}

 private:
  EstadoSvg& actual() { return pila_.back(); }
  void punto(double x, double y, double& px, double& py) const {
    const auto& m = pila_.back().m;
    px = m[0] * x + m[2] * y + m[4];
    py = m[1] * x + m[3] * y + m[5];
  }
  void paso(PasoTrazado::Tipo tipo, double x, double y) {
    PasoTrazado p{.tipo = tipo};
    punto(x, y, p.x, p.y);
    pasos_.push_back(p);
  }

  DocumentoPdf& pdf_;
  std::vector<EstadoSvg> pila_;
  std::vector<PasoTrazado> pasos_;
};

using ElementosDibujados =
    boost::mpl::set<tag::element::svg, tag::element::g, tag::element::path, tag::element::rect, tag::element::circle,
                    tag::element::ellipse, tag::element::line, tag::element::polyline, tag::element::polygon>::type;

using AtributosLeidos =
    boost::mpl::fold<svgpp::traits::shapes_attributes_by_element,
                     boost::mpl::set<tag::attribute::transform, tag::attribute::fill, tag::attribute::stroke,
                                     tag::attribute::stroke_width, tag::attribute::fill_rule>::type,
                     boost::mpl::insert<boost::mpl::_1, boost::mpl::_2>>::type;

// The numbers of a viewBox attribute ("0 0 800 360" or with commas).
std::optional<CajaSvg> leer_viewbox(std::string_view v) {
  std::array<double, 4> n{};
  std::size_t i = 0;
  for (double& d : n) {
    while (i < v.size() && (v[i] == ' ' || v[i] == ',' || v[i] == '\t' || v[i] == '\n' || v[i] == '\r')) ++i;
    const auto r = std::from_chars(v.data() + i, v.data() + v.size(), d);
    // An empty attribute or fewer than four numbers ends here.
    if (r.ec != std::errc()) return std::nullopt;
    i = static_cast<std::size_t>(r.ptr - v.data());
  }
  // Written as a negated comparison so that NaN, which from_chars can read, is refused too.
  if (!(n[2] > 0) || !(n[3] > 0) || !std::isfinite(n[0]) || !std::isfinite(n[1])) return std::nullopt;
  return CajaSvg{n[0], n[1], n[2], n[3]};
}

// The root element when it is <svg>.
rapidxml_ns::xml_node<>* raiz(rapidxml_ns::xml_document<>& doc) {
  // Parsing with flags 0 keeps the XML declaration and comments out of the tree, so the first node
  // is the root element. The local name ignores a namespace prefix.
  auto* r = doc.first_node();
  if (!r || std::string_view(r->local_name(), r->local_name_size()) != "svg") return nullptr;
  return r;
}

std::optional<CajaSvg> viewbox_de(rapidxml_ns::xml_node<>* r) {
  if (!r) return std::nullopt;
  auto* a = r->first_attribute("viewBox");
  if (!a) return std::nullopt;
  return leer_viewbox(std::string_view(a->value(), a->value_size()));
}

}  // namespace

std::optional<CajaSvg> viewbox_svg(std::string_view svg) noexcept {
  try {
    // rapidxml parses in place and needs a writable, zero-terminated buffer, which a string_view
    // does not promise. The nodes point into this copy, so it must outlive `doc`.
    std::string texto(svg);
    rapidxml_ns::xml_document<> doc;
    doc.parse<0>(texto.data());
    return viewbox_de(raiz(doc));
  } catch (...) {
    return std::nullopt;
  }
}

void dibujar_svg(DocumentoPdf& pdf, std::string_view svg, double x, double y, double ancho) {
  std::string texto(svg);
  rapidxml_ns::xml_document<> doc;
  try {
    doc.parse<0>(texto.data());
  } catch (...) {
    throw ErrorPdf("El dibujo SVG no se puede leer.");
  }
  auto* r = raiz(doc);
  // A null root yields no box, so `r` is valid after the check below.
  const auto caja = viewbox_de(r);
  if (!caja) throw ErrorPdf("El dibujo SVG no tiene un viewBox válido.");
  // Millimetres per user unit: a box 800 wide drawn at 160 mm gives 0.2.
  const double s = ancho / caja->ancho;
  // The offsets cancel the view box's origin: with box x 100, s 0.2 and x 12, the offset is -8,
  // and user x 100 lands on 20 - 8 = 12.
  Contexto contexto(pdf, {s, 0, 0, s, x - caja->x * s, y - caja->y * s});
  try {
    svgpp::document_traversal<svgpp::processed_elements<ElementosDibujados>,
                              svgpp::processed_attributes<AtributosLeidos>,
                              svgpp::path_policy<svgpp::policy::path::minimal>>::load_document(r, contexto);
  } catch (const ErrorPdf&) {
    // ErrorPdf is also a std::exception; without this clause the next one would wrap its message.
    // Shapes drawn before a failure stay on the page.
    throw;
  } catch (const std::exception& e) {
    throw ErrorPdf(std::string("El dibujo SVG no se puede dibujar: ") + e.what());
  }
}

}  // namespace vel::ui::pdf
