/*
 * Draws the brand images in memory and returns them as PNG bytes. Shapes and text end up in
 * Lienzo::mezclar, which does the clipping and blending, so paint order decides what stays
 * visible. Text comes from a FreeType face or, when none loaded, from a libvips mask, and medir
 * and dibujar take the same branch so that the measured box fits the drawn ink. The logo is
 * measured first, because the name's width sets the canvas size, then painted badge, gear, name.
 * reducir_a_png finally shrinks the canvas through a chain of libvips steps, where a failure
 * becomes an exception carrying the library's own message.
 */
#include "vel_domain/services/marca_dibujada.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vel::domain::services {

namespace {

FT_Library ft(void* p) { return static_cast<FT_Library>(p); }
FT_Face cara(void* p) { return static_cast<FT_Face>(p); }

// Code points of a UTF-8 text; a byte that starts no valid sequence stands
// for itself.
std::vector<char32_t> codigos(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes the lead byte announces; zero for ASCII and for a
    // stray continuation byte.
    const std::size_t n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    char32_t cp = c;
    // The last continuation byte sits at i + n, so a sequence cut off by the end of the text is
    // rejected before it is read.
    bool valido = n > 0 && i + n < s.size();
    if (valido) {
      // Keeps the payload bits of the lead byte, then appends six bits per continuation byte. For
      // C3 B1, n is 1, C3 & 1F gives 3, and (3 << 6) | 31 gives F1, the letter ñ.
      cp = c & (0x3F >> n);
      for (std::size_t k = 1; k <= n; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) valido = false;
        cp = (cp << 6) | (d & 0x3F);
      }
    }
    // ASCII takes this path too. After a broken sequence only one byte is consumed, so decoding
    // picks up again at the next valid lead byte.
    if (!valido) {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n + 1;
  }
  return out;
}

bool iniciar_vips() {
  static std::once_flag una_vez;
  static bool iniciada = false;
  // The result of the single start is kept, so a failed start is not retried and later calls get
  // false again.
  std::call_once(una_vez, [] { iniciada = VIPS_INIT("velmora") == 0; });
  return iniciada;
}

// Owns one reference to an image and drops it on scope exit, also when fallar throws. Copying is
// disabled because two owners would release the same reference twice.
struct Vimg {
  VipsImage* p = nullptr;
  Vimg() = default;
  explicit Vimg(VipsImage* i) : p(i) {}
  ~Vimg() {
    if (p != nullptr) g_object_unref(p);
  }
  Vimg(const Vimg&) = delete;
  Vimg& operator=(const Vimg&) = delete;
  // Takes over the caller's reference. The old image may be released first even if the new one was
  // built from it, since libvips operations hold their own references to their inputs.
  void reset(VipsImage* i) {
    if (p != nullptr) g_object_unref(p);
    p = i;
  }
};

// The text's coverage mask by the image library's own renderer (its default
// sans-serif font, bold, `size` pixels): one band, as large as the text.
// None when it cannot render.
std::optional<std::pair<int, int>> mascara_texto(std::string_view texto, int size, std::vector<std::uint8_t>& mascara) {
  if (texto.empty() || !iniciar_vips()) return std::nullopt;
  // The text is Pango markup for the renderer: escaped.
  gchar* escapado = g_markup_escape_text(texto.data(), static_cast<gssize>(texto.size()));
  const std::string fuente = "sans bold " + std::to_string(size);
  VipsImage* out = nullptr;
  // At 72 dpi a point equals a pixel, so the size in the font description is a pixel size, as in
  // the FreeType branch.
  const int r = vips_text(&out, escapado, "font", fuente.c_str(), "dpi", 72, nullptr);
  g_free(escapado);
  if (r != 0) {
    // The libvips error buffer accumulates; without clearing it, a later fallar would report this
    // failure as well.
    vips_error_clear();
    return std::nullopt;
  }
  Vimg img(out);
  Vimg uchar;
  if (vips_cast_uchar(img.p, &uchar.p, nullptr) != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  std::size_t largo = 0;
  void* datos = vips_image_write_to_memory(uchar.p, &largo);
  if (datos == nullptr) {
    vips_error_clear();
    return std::nullopt;
  }
  const int ancho = vips_image_get_width(uchar.p), alto = vips_image_get_height(uchar.p);
  mascara.assign(static_cast<const std::uint8_t*>(datos), static_cast<const std::uint8_t*>(datos) + largo);
  g_free(datos);
  // Guarantees a byte for each pixel of the returned size, which dibujar relies on when it indexes
  // the mask by row and column.
  if (ancho <= 0 || alto <= 0 || largo < static_cast<std::size_t>(ancho) * static_cast<std::size_t>(alto))
    return std::nullopt;
  return std::pair{ancho, alto};
}

// Copies the error buffer into the message before clearing it; the other order would lose the
// cause.
[[noreturn]] void fallar(const char* que) {
  std::string msg = std::string("No se pudo generar la imagen de marca (") + que + "): " + vips_error_buffer();
  vips_error_clear();
  throw std::runtime_error(msg);
}

}  // namespace

// ---------------------------------------------------------------------------
// Canvas

Lienzo::Lienzo(int ancho, int alto)
    : ancho_(ancho), alto_(alto), rgba_(static_cast<std::size_t>(ancho) * static_cast<std::size_t>(alto) * 4, 0) {
  if (ancho <= 0 || alto <= 0) throw std::invalid_argument("lienzo vacío");
}

// Source-over blending on straight alpha. Pixels outside the canvas are ignored, so callers need
// not clip. Zero coverage returns early, which also keeps ao above zero for the division. White at
// coverage 128 over an opaque red channel of 10 gives 255 × 0.502 + 10 × 0.498, rounded to 133;
// over a transparent pixel the colour is taken as is and alpha becomes 128.
void Lienzo::mezclar(int x, int y, ColorRgb color, std::uint8_t cobertura) {
  if (x < 0 || y < 0 || x >= ancho_ || y >= alto_ || cobertura == 0) return;
  std::uint8_t* p = &rgba_[(static_cast<std::size_t>(y) * ancho_ + x) * 4];
  const double a = cobertura / 255.0;
  const double ad = p[3] / 255.0;
  const double ao = a + ad * (1 - a);
  const auto canal = [&](std::uint8_t s, std::uint8_t d) {
    return static_cast<std::uint8_t>(std::lround((s * a + d * ad * (1 - a)) / ao));
  };
  p[0] = canal(color.r, p[0]);
  p[1] = canal(color.g, p[1]);
  p[2] = canal(color.b, p[2]);
  p[3] = static_cast<std::uint8_t>(std::lround(ao * 255));
}

// Scanline fill: for each pixel row, collects where the outline crosses the row's centre line and
// fills between pairs of crossings. The outline closes itself from the last point to the first,
// and fewer than three points draw nothing.
void Lienzo::poligono(const std::vector<Punto>& puntos, ColorRgb color) {
  if (puntos.size() < 3) return;
  double ymin = puntos[0].y, ymax = puntos[0].y;
  for (const Punto& p : puntos) {
    ymin = std::min(ymin, p.y);
    ymax = std::max(ymax, p.y);
  }
  const int y0 = std::max(0, static_cast<int>(std::floor(ymin)));
  const int y1 = std::min(alto_ - 1, static_cast<int>(std::ceil(ymax)));
  std::vector<double> cortes;
  for (int y = y0; y <= y1; ++y) {
    const double yc = y + 0.5;
    cortes.clear();
    for (std::size_t i = 0; i < puntos.size(); ++i) {
      const Punto& a = puntos[i];
      const Punto& b = puntos[(i + 1) % puntos.size()];
      // Each edge includes its end with the smaller y and excludes the other, so a vertex exactly
      // on the line is not counted twice and the crossings stay paired. Horizontal edges never
      // match, which avoids a division by zero below.
      if ((a.y <= yc && b.y > yc) || (b.y <= yc && a.y > yc))
        cortes.push_back(a.x + (yc - a.y) * (b.x - a.x) / (b.y - a.y));
    }
    std::sort(cortes.begin(), cortes.end());
    // Even-odd rule: pixels whose centre lies between a pair of crossings.
    for (std::size_t i = 0; i + 1 < cortes.size(); i += 2) {
      // Turns crossings into columns by pixel centre, left cut included and right cut excluded.
      // Cuts at 2.3 and 5.7 give xa = ceil(1.8) = 2 and xb = ceil(5.2) - 1 = 5, the pixels with
      // centres from 2.5 to 5.5.
      const int xa = std::max(0, static_cast<int>(std::ceil(cortes[i] - 0.5)));
      const int xb = std::min(ancho_ - 1, static_cast<int>(std::ceil(cortes[i + 1] - 0.5)) - 1);
      for (int x = xa; x <= xb; ++x) mezclar(x, y, color, 255);
    }
  }
}

void Lienzo::disco(int x0, int y0, int x1, int y1, ColorRgb color) {
  // The + 1 accounts for both end pixels being included: from 0 to 4 the centre is 2.5 and the
  // radius 2.5. The radius comes from the width, so the box is expected to be square.
  const double cx = (x0 + x1 + 1) / 2.0, cy = (y0 + y1 + 1) / 2.0;
  const double r = (x1 - x0 + 1) / 2.0;
  for (int y = std::max(0, y0); y <= std::min(alto_ - 1, y1); ++y)
    for (int x = std::max(0, x0); x <= std::min(ancho_ - 1, x1); ++x) {
      const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      if (dx * dx + dy * dy <= r * r) mezclar(x, y, color, 255);
    }
}

void Lienzo::rectangulo_redondeado(int x0, int y0, int x1, int y1, int radio, ColorRgb color) {
  // The radius is capped at half the shorter side, so the inner rectangle used below cannot turn
  // inside out.
  const double r = std::min<double>(radio, std::min(x1 - x0 + 1, y1 - y0 + 1) / 2.0);
  const double izq = x0 + r, der = x1 + 1 - r, sup = y0 + r, inf = y1 + 1 - r;
  for (int y = std::max(0, y0); y <= std::min(alto_ - 1, y1); ++y)
    for (int x = std::max(0, x0); x <= std::min(ancho_ - 1, x1); ++x) {
      // Measures how far the pixel centre lies outside the inner rectangle. Along the straight
      // sides one of the two distances is zero, so the circle test rounds just the corners. With x
      // from 8 to 248 and radius 48, the inner span runs from 56 to 201.
      const double px = x + 0.5, py = y + 0.5;
      const double dx = px < izq ? izq - px : px > der ? px - der : 0;
      const double dy = py < sup ? sup - py : py > inf ? py - inf : 0;
      if (dx * dx + dy * dy <= r * r) mezclar(x, y, color, 255);
    }
}

// ---------------------------------------------------------------------------
// Font

Fuente::~Fuente() {
  // The face goes before its library: closing the library destroys the faces still open in it, and
  // releasing one afterwards would touch freed memory.
  if (cara_ != nullptr) FT_Done_Face(cara(cara_));
  if (biblioteca_ != nullptr) FT_Done_FreeType(ft(biblioteca_));
}

const std::vector<std::string>& ficheros_fuente() {
  // Order is preference, bold before regular within each family. The bare names are opened
  // relative to the working directory.
  static const std::vector<std::string> v = {
      "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
      "DejaVuSans-Bold.ttf",
      "arialbd.ttf",
      "Arial Bold.ttf",
      "arial.ttf",
  };
  return v;
}

std::unique_ptr<Fuente> _fuente(int size, const std::vector<std::string>& ficheros) {
  // The result is never null. If FreeType or each file fails, cara_ stays null and the text
  // methods switch to libvips, which needs tamano_, so that is set before anything can fail.
  std::unique_ptr<Fuente> f(new Fuente());
  f->tamano_ = size;
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return f;
  f->biblioteca_ = lib;
  for (const std::string& fichero : ficheros) {
    FT_Face face = nullptr;
    if (FT_New_Face(lib, fichero.c_str(), 0, &face) != 0) continue;
    if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size)) != 0) {
      // The face opened but refuses the size, so it is released here before the next candidate;
      // nothing else holds it yet.
      FT_Done_Face(face);
      continue;
    }
    f->cara_ = face;
    f->fichero_ = fichero;
    // FreeType metrics are in 1/64 pixel; the shift gives whole pixels. This is the distance from
    // the text origin down to the baseline.
    f->ascendente_ = static_cast<int>(face->size->metrics.ascender >> 6);
    break;
  }
  return f;
}

// Calls glifo(bitmap, left, top) for each rendered glyph, with (left, top)
// the bitmap's top-left corner relative to the text's origin.
template <class F>
void Fuente::recorrer(std::string_view texto, F&& glifo) const {
  if (cara_ == nullptr) return;
  FT_Face face = cara(cara_);
  // The pen advances in 1/64 pixel and is cut to whole pixels just for placing a glyph, so
  // rounding does not add up along the text. A pen at 700 places at column 10 and still carries
  // the remaining 60 units.
  long pluma = 0;  // 26.6
  FT_UInt anterior = 0;
  for (char32_t cp : codigos(texto)) {
    const FT_UInt indice = FT_Get_Char_Index(face, cp);
    // Index 0 is the missing-glyph symbol, which takes no part in kerning. The correction is
    // applied before the glyph is placed, since it shifts this glyph and what follows.
    if (anterior != 0 && indice != 0 && FT_HAS_KERNING(face)) {
      FT_Vector k{};
      if (FT_Get_Kerning(face, anterior, indice, FT_KERNING_DEFAULT, &k) == 0) pluma += k.x;
    }
    // A glyph that fails to load leaves pen and anterior as they were, so the text closes up over
    // it.
    if (FT_Load_Glyph(face, indice, FT_LOAD_RENDER) != 0) continue;
    const FT_GlyphSlot g = face->glyph;
    // A space has no bitmap to hand over, yet its advance below still counts.
    if (g->bitmap.width > 0 && g->bitmap.rows > 0)
      glifo(g->bitmap, static_cast<int>(pluma >> 6) + g->bitmap_left, ascendente_ - g->bitmap_top);
    pluma += g->advance.x;
    anterior = indice;
  }
}

CajaTinta Fuente::medir(std::string_view texto) const {
  CajaTinta c;
  // Without a face the box is the whole mask placed at the origin; if rendering fails too, the box
  // stays empty.
  if (cara_ == nullptr) {
    std::vector<std::uint8_t> mascara;
    if (const auto t = mascara_texto(texto, tamano_, mascara)) c = {0, 0, t->first, t->second};
    return c;
  }
  bool primero = true;
  recorrer(texto, [&](const FT_Bitmap& bm, int izq, int sup) {
    // The ink of the glyph: the rows and columns with any coverage.
    int x0 = static_cast<int>(bm.width), x1 = -1, y0 = static_cast<int>(bm.rows), y1 = -1;
    // Rows are addressed through the bitmap's pitch, as a row can occupy more bytes than its
    // width.
    for (int y = 0; y < static_cast<int>(bm.rows); ++y)
      for (int x = 0; x < static_cast<int>(bm.width); ++x)
        if (bm.buffer[y * bm.pitch + x] != 0) {
          x0 = std::min(x0, x);
          x1 = std::max(x1, x);
          y0 = std::min(y0, y);
          y1 = std::max(y1, y);
        }
    if (x1 < 0) return;
    const CajaTinta g{izq + x0, sup + y0, izq + x1 + 1, sup + y1 + 1};
    // The first inked glyph replaces the default box instead of being merged: its zeros would pull
    // the left and top edges to the origin and falsify the margins.
    if (primero) {
      c = g;
      primero = false;
    } else {
      c = {std::min(c.izquierda, g.izquierda), std::min(c.arriba, g.arriba), std::max(c.derecha, g.derecha),
           std::max(c.abajo, g.abajo)};
    }
  });
  return c;
}

void Fuente::dibujar(Lienzo& lienzo, int x, int y, std::string_view texto, ColorRgb color) const {
  if (cara_ == nullptr) {
    std::vector<std::uint8_t> mascara;
    if (const auto t = mascara_texto(texto, tamano_, mascara)) {
      // The mask starts at the text origin, matching the box medir returns in this branch.
      for (int j = 0; j < t->second; ++j)
        for (int i = 0; i < t->first; ++i)
          lienzo.mezclar(x + i, y + j, color, mascara[static_cast<std::size_t>(j) * t->first + i]);
    }
    return;
  }
  // Same walk as medir, so the ink lands exactly where it was measured, shifted by (x, y).
  recorrer(texto, [&](const FT_Bitmap& bm, int izq, int sup) {
    for (int j = 0; j < static_cast<int>(bm.rows); ++j)
      for (int i = 0; i < static_cast<int>(bm.width); ++i)
        lienzo.mezclar(x + izq + i, y + sup + j, color, bm.buffer[j * bm.pitch + i]);
  });
}

// ---------------------------------------------------------------------------
// Gear

std::vector<Punto> _puntos_engranaje(Punto centro, double radio_exterior, double radio_interior, int dientes) {
  std::vector<Punto> puntos;
  // Avoids dividing by zero below; poligono ignores the empty outline.
  if (dientes <= 0) return puntos;
  const double paso = 360.0 / dientes;
  // With 8 teeth the step is 45 degrees and media 13.5. Tooth 0 has its tip from -13.5 to 13.5 and
  // the following valley from 9 to 36, so each flank leans back 4.5 degrees and teeth are wider at
  // the tip than at the root.
  const double media = 0.3 * paso;
  const auto en = [&](double r, double grados) {
    const double t = grados * std::numbers::pi / 180.0;
    return Punto{centro.x + r * std::cos(t), centro.y + r * std::sin(t)};
  };
  puntos.reserve(static_cast<std::size_t>(dientes) * 4);
  for (int i = 0; i < dientes; ++i) {
    const double a = i * paso;
    const double b = a + paso / 2;
    puntos.push_back(en(radio_exterior, a - media));
    puntos.push_back(en(radio_exterior, a + media));
    puntos.push_back(en(radio_interior, b - media));
    puntos.push_back(en(radio_interior, b + media));
  }
  return puntos;
}

void _icono_engranaje(Lienzo& lienzo, Punto centro, int radio, ColorRgb color, ColorRgb color_hueco) {
  // Radii are cut to whole pixels: for radio 96 the inner radius is 71, the body 49 and the hole
  // 28. The hole is painted last and must have the background's colour, because blending cannot
  // make a pixel transparent again.
  lienzo.poligono(_puntos_engranaje(centro, radio, static_cast<int>(0.74 * radio), 8), color);
  const auto disco = [&](int r, ColorRgb c) {
    lienzo.disco(static_cast<int>(centro.x) - r, static_cast<int>(centro.y) - r, static_cast<int>(centro.x) + r,
                 static_cast<int>(centro.y) + r, c);
  };
  disco(static_cast<int>(0.52 * radio), color);
  disco(static_cast<int>(0.3 * radio), color_hueco);
}

// ---------------------------------------------------------------------------
// Images

std::string reducir_a_png(const Lienzo& lienzo, int ancho, int alto) {
  if (!iniciar_vips()) throw std::runtime_error("No se pudo iniciar la biblioteca de imágenes.");
  // The pixels are copied, so the image does not depend on the canvas buffer.
  Vimg img(vips_image_new_from_memory_copy(lienzo.rgba().data(), lienzo.rgba().size(), lienzo.ancho(), lienzo.alto(), 4,
                                           VIPS_FORMAT_UCHAR));
  if (img.p == nullptr) fallar("lienzo");
  img.p->Type = VIPS_INTERPRETATION_sRGB;
  // Each step writes its output here and img takes it over at once, so a throw in a later step
  // leaks nothing.
  VipsImage* paso = nullptr;
  // Premultiplied while resampling, so transparent pixels lend no colour
  // to the edges.
  if (vips_premultiply(img.p, &paso, nullptr) != 0) fallar("premultiplicar");
  img.reset(paso);
  // The axes are scaled separately, so the target need not keep the canvas's proportions.
  const double h = static_cast<double>(ancho) / lienzo.ancho();
  const double v = static_cast<double>(alto) / lienzo.alto();
  if (vips_resize(img.p, &paso, h, "vscale", v, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0) fallar("reducir");
  img.reset(paso);
  if (vips_unpremultiply(img.p, &paso, nullptr) != 0) fallar("despremultiplicar");
  img.reset(paso);
  // The preceding steps yield floating-point pixels; the PNG is to have 8 bits per channel.
  if (vips_cast_uchar(img.p, &paso, nullptr) != 0) fallar("8 bits");
  img.reset(paso);
  if (vips_image_get_width(img.p) != ancho || vips_image_get_height(img.p) != alto) {
    // Rounding of the scale: cut or pad to the exact size.
    if (vips_embed(img.p, &paso, 0, 0, ancho, alto, nullptr) != 0) fallar("tamaño");
    img.reset(paso);
  }
  void* datos = nullptr;
  std::size_t largo = 0;
  // libvips evaluates lazily, so much of the pixel work of the earlier steps runs here and their
  // errors can surface under this label.
  if (vips_pngsave_buffer(img.p, &datos, &largo, "compression", 9, "strip", TRUE, nullptr) != 0) fallar("PNG");
  // PNG data contains zero bytes, hence the explicit length.
  std::string out(static_cast<const char*>(datos), largo);
  g_free(datos);
  return out;
}

std::string _generar_favicon() {
  Lienzo lienzo(256, 256);
  // Coordinates are at four times the final size: the 8-pixel margin becomes 2 and the corner
  // radius 12 in the icon.
  lienzo.rectangulo_redondeado(8, 8, 248, 248, 48, COLOR_TALLER);
  _icono_engranaje(lienzo, {128, 128}, 96, COLOR_ACENTO, COLOR_TALLER);
  return reducir_a_png(lienzo, 64, 64);
}

std::string _generar_logo(std::string_view nombre) {
  // Layout sizes are in final pixels and get multiplied by escala for drawing; the font is loaded
  // at the enlarged size directly.
  constexpr int margen = 18, hueco = 24, radio = 40, diametro = 80, escala = 4;
  const std::unique_ptr<Fuente> fuente = _fuente(72 * escala);
  const CajaTinta caja = fuente->medir(nombre);
  // The ink box is in canvas pixels, so it is divided back. Ink of 1203 × 220 gives tw 300 and th
  // 55, hence alto = 80 + 36 = 116 and ancho = 18 + 80 + 24 + 300 + 18 = 440. An empty box leaves
  // a 140-pixel badge with just the gear.
  const int tw = (caja.derecha - caja.izquierda) / escala;
  const int th = (caja.abajo - caja.arriba) / escala;
  const int alto = std::max(diametro, th) + 2 * margen;
  const int ancho = margen + diametro + hueco + tw + margen;

  Lienzo lienzo(ancho * escala, alto * escala);
  lienzo.rectangulo_redondeado(8, 8, (ancho - 2) * escala, (alto - 2) * escala, escala * static_cast<int>(0.24 * alto),
                               COLOR_TALLER);
  _icono_engranaje(lienzo, {(margen + radio) * escala * 1.0, (alto / 2) * escala * 1.0}, radio * escala, COLOR_ACENTO,
                   COLOR_TALLER);
  // Subtracting the box's left and top aligns the ink itself, not the text origin. With a canvas
  // height of 464, ink height 220 and arriba 60, y is 122 - 60 = 62, leaving 122 pixels above and
  // below the ink.
  const int x = (margen + diametro + hueco) * escala - caja.izquierda;
  const int y = (alto * escala - (caja.abajo - caja.arriba)) / 2 - caja.arriba;
  fuente->dibujar(lienzo, x, y, nombre, COLOR_TEXTO);
  return reducir_a_png(lienzo, ancho, alto);
}

}  // namespace vel::domain::services
