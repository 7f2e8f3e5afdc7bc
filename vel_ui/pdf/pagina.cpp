/*
 * Writes PDF pages through libharu and opens the images that go on them, decoding PNG with libpng
 * and checking JPEG by its markers. Callers give millimetres from the top left corner; each
 * drawing call turns them into points from the bottom left, as PDF counts. Font, colours and
 * cursor are kept in the object and applied anew by each call, so they survive a page change. A
 * page is created when something is first drawn, and cell() starts further ones. Writer errors
 * during drawing are only recorded in Estado; output() is where they surface as ErrorPdf.
 */
#include "vel_ui/pdf/pagina.h"

#include <hpdf.h>
#include <hpdf_doc.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

namespace vel::ui::pdf {

namespace {

// A point is 1/72 inch and an inch 25.4 mm.
constexpr double kPuntosPorMm = 72.0 / 25.4;
constexpr double kAltoPaginaPt = DocumentoPdf::kAltoPagina * kPuntosPorMm;
constexpr double kAnchoPaginaPt = DocumentoPdf::kAnchoPagina * kPuntosPorMm;
// A decoded image above this many pixels is refused rather than held in memory.
constexpr std::uint64_t kMaxPixeles = 50'000'000;

// A counter rather than a flag, so that nested SinCompresionParaPruebas objects work; the
// constructor of each document reads it.
std::atomic<int> g_sin_compresion{0};

// For lengths and horizontal positions. A vertical position must also be subtracted from
// kAltoPaginaPt: 25.4 mm from the top of an A4 page is about 841.89 - 72 = 769.89 points.
HPDF_REAL pt(double mm) { return static_cast<HPDF_REAL>(mm * kPuntosPorMm); }
// Out-of-range components are clamped, so 300 gives 1.0 and -5 gives 0.0.
HPDF_REAL componente(int c) { return static_cast<HPDF_REAL>(std::clamp(c, 0, 255) / 255.0); }

std::optional<ImagenPdf> abrir_png(std::string_view bytes) {
  png_image img;
  // libpng's simplified reader requires a zeroed structure with the version set before the first
  // call.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) {
    png_image_free(&img);
    return std::nullopt;
  }
  // Checked from the header alone, before the pixel buffer is allocated. The product is taken in
  // 64 bits because 65536 × 65536 would wrap to 0 in 32. 8000 × 6000 passes; 8000 × 7000 is
  // refused.
  if (img.width == 0 || img.height == 0 || std::uint64_t{img.width} * img.height > kMaxPixeles) {
    png_image_free(&img);
    return std::nullopt;
  }
  const bool con_alfa = (img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  // Asking for one of two 8-bit layouts makes libpng convert palette, grey and 16-bit images. It
  // must be set before PNG_IMAGE_SIZE, which depends on it.
  img.format = con_alfa ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  std::string pixeles(PNG_IMAGE_SIZE(img), '\0');
  // A row stride of 0 packs the rows without padding, the layout whose exact size cargar_imagen
  // checks. A completed read releases libpng's own data, so the paths after it need no
  // png_image_free.
  if (!png_image_finish_read(&img, nullptr, pixeles.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  ImagenPdf out;
  out.ancho_px = static_cast<int>(img.width);
  out.alto_px = static_cast<int>(img.height);
  if (!con_alfa) {
    out.rgb = std::move(pixeles);
    return out;
  }
  // PDF keeps transparency in a separate mask image, so the RGBA pixels are split into a colour
  // buffer and an alpha buffer.
  const std::size_t n = std::size_t{img.width} * img.height;
  out.rgb.resize(n * 3);
  out.alfa.resize(n);
  bool opaca = true;
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(&out.rgb[i * 3], &pixeles[i * 4], 3);
    out.alfa[i] = pixeles[i * 4 + 3];
    opaca = opaca && static_cast<unsigned char>(out.alfa[i]) == 255;
  }
  // A fully opaque alpha channel changes nothing on the page; an empty one tells cargar_imagen to
  // skip the mask.
  if (opaca) out.alfa.clear();
  return out;
}

// The markers of a JPEG file up to its scan: a frame of a kind PDF readers
// decode (baseline, extended or progressive) with a size and 1, 3 or 4
// components, a scan, and the end marker after it.
std::optional<ImagenPdf> abrir_jpeg(std::string_view b) {
  // char may be signed, and then 0xFF would read as -1 and never match a marker.
  const auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() < 4 || u8(0) != 0xFF || u8(1) != 0xD8) return std::nullopt;
  std::size_t i = 2;
  int ancho = 0, alto = 0;
  while (i + 1 < b.size()) {
    // Each segment must begin with 0xFF. Any run of such bytes before the marker code is padding
    // that the format allows.
    if (u8(i) != 0xFF) return std::nullopt;
    while (i < b.size() && u8(i) == 0xFF) ++i;
    if (i >= b.size()) return std::nullopt;
    const unsigned marca = u8(i++);
    // These markers stand alone: no length field follows, so the walk goes straight to the next
    // one.
    if (marca == 0x01 || (marca >= 0xD0 && marca <= 0xD7)) continue;
    if (marca == 0xD9 || i + 2 > b.size()) return std::nullopt;
    // Big-endian, and it counts its own two bytes but not the marker: 00 11 is 17, and i + 17 is
    // where the next marker starts. A value under 2 is malformed, and one past the end means a cut
    // file.
    const std::size_t largo = (std::size_t{u8(i)} << 8) | u8(i + 1);
    if (largo < 2 || i + largo > b.size()) return std::nullopt;
    // Counted from the length field, a frame holds the precision at 2, height at 3 and 4, width at
    // 5 and 6, and components at 7, hence at least 8 bytes. Height bytes 02 58 give 600.
    if (marca == 0xC0 || marca == 0xC1 || marca == 0xC2) {
      if (largo < 8) return std::nullopt;
      alto = (u8(i + 3) << 8) | u8(i + 4);
      ancho = (u8(i + 5) << 8) | u8(i + 6);
      const int componentes = u8(i + 7);
      if (ancho == 0 || alto == 0 || (componentes != 1 && componentes != 3 && componentes != 4)) return std::nullopt;
    } else if ((marca >= 0xC3 && marca <= 0xCF && marca != 0xC4 && marca != 0xC8 && marca != 0xCC)) {
      return std::nullopt;  // lossless, hierarchical or arithmetic-coded frames
    } else if (marca == 0xDA) {
      // A scan with no frame before it has no known size.
      if (ancho == 0) return std::nullopt;
      // The last end marker must come after the scan header. One inside an embedded thumbnail lies
      // earlier and does not count, so a file cut short in its scan is still refused. Bytes after
      // the end marker are accepted.
      if (b.rfind("\xFF\xD9") == std::string_view::npos || b.rfind("\xFF\xD9") < i + largo) return std::nullopt;
      ImagenPdf out;
      out.tipo = ImagenPdf::Tipo::jpeg;
      out.ancho_px = ancho;
      out.alto_px = alto;
      // The file is kept as it came: the scan data is not decoded here, and the writer receives
      // the same bytes.
      out.jpeg = std::string(b);
      return out;
    }
    i += largo;
  }
  return std::nullopt;
}

}  // namespace

// Chooses the reader by the leading bytes, not by a name or declared type. An unknown format, a
// broken file and a failed allocation all give none.
std::optional<ImagenPdf> abrir_imagen(std::string_view bytes) noexcept {
  try {
    if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return abrir_png(bytes);
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xD8)
      return abrir_jpeg(bytes);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- document

struct DocumentoPdf::Estado {
  HPDF_Doc pdf = nullptr;
  HPDF_Page pagina = nullptr;
  std::array<HPDF_Font, 3> fuentes{};
  // The position in this list is the id that cargar_imagen returns. The images belong to the
  // libharu document and are released with it.
  std::vector<HPDF_Image> imagenes;
  // The first error the writer reported (0: none).
  HPDF_STATUS error = HPDF_OK;
  HPDF_STATUS detalle = 0;

  // Also runs when the document's constructor throws, possibly with no libharu document to free.
  ~Estado() {
    if (pdf) HPDF_Free(pdf);
  }

  // libharu calls this for each failure. It only records, since an exception would have to cross C
  // code, and it keeps the first error because later ones are often just its consequences.
  static void al_error(HPDF_STATUS error, HPDF_STATUS detalle, void* datos) {
    auto* e = static_cast<Estado*>(datos);
    if (error == HPDF_STREAM_EOF) return;  // the end of the finished file, read back in output()
    if (e->error == HPDF_OK) {
      e->error = error;
      e->detalle = detalle;
    }
  }

  // Fetches each font on first use and caches it for this document. The names must stay in the
  // order of the Estilo values. WinAnsiEncoding is the Windows-1252 encoding that safe() produces,
  // so text must arrive in it and not as UTF-8.
  HPDF_Font fuente(Estilo estilo) {
    static constexpr const char* kNombres[] = {"Helvetica", "Helvetica-Bold", "Helvetica-Oblique"};
    auto& f = fuentes[static_cast<int>(estilo)];
    if (!f) f = HPDF_GetFont(pdf, kNombres[static_cast<int>(estilo)], "WinAnsiEncoding");
    return f;
  }
};

DocumentoPdf::DocumentoPdf() : estado_(std::make_unique<Estado>()) {
  estado_->pdf = HPDF_New(&Estado::al_error, estado_.get());
  if (!estado_->pdf) throw ErrorPdf("No se pudo crear el documento PDF.");
  // Transparency masks of images are a PDF 1.4 feature.
  estado_->pdf->pdf_version = HPDF_VER_14;
  // Decided once per document; later changes of the counter do not affect it.
  HPDF_SetCompressionMode(estado_->pdf, g_sin_compresion.load() > 0 ? HPDF_COMP_NONE : HPDF_COMP_ALL);
}

// Defined here because unique_ptr needs the complete Estado to destroy it.
DocumentoPdf::~DocumentoPdf() = default;

void DocumentoPdf::add_page() {
  estado_->pagina = HPDF_AddPage(estado_->pdf);
  if (!estado_->pagina) throw ErrorPdf("No se pudo añadir una página al documento PDF.");
  HPDF_Page_SetWidth(estado_->pagina, static_cast<HPDF_REAL>(kAnchoPaginaPt));
  HPDF_Page_SetHeight(estado_->pagina, static_cast<HPDF_REAL>(kAltoPaginaPt));
  ++paginas_;
  x_ = kMargen;
  y_ = kMargen;
  // While header() runs, the flag stops cell() from breaking the page, which would call add_page()
  // again from within itself. It is cleared on an exception too, or later cells would no longer
  // break.
  en_cabecera_ = true;
  try {
    header();
  } catch (...) {
    en_cabecera_ = false;
    throw;
  }
  en_cabecera_ = false;
  // Content starts at the top margin whatever the header drew, so a header can paint a background
  // beneath it. Font or colour changes made by the header do remain.
  x_ = kMargen;
  y_ = kMargen;
}

void DocumentoPdf::set_font(Estilo estilo, double puntos) {
  estilo_ = estilo;
  puntos_ = puntos;
}

double DocumentoPdf::ancho_texto(std::string_view texto) const {
  if (texto.empty()) return 0.0;
  HPDF_Font f = estado_->fuente(estilo_);
  if (!f) return 0.0;
  const HPDF_TextWidth tw =
      HPDF_Font_TextWidth(f, reinterpret_cast<const HPDF_BYTE*>(texto.data()), static_cast<HPDF_UINT>(texto.size()));
  // libharu gives widths in thousandths of the font size: 500 at 9 points is 4.5 points, or 1.5875
  // mm.
  return tw.width * puntos_ / 1000.0 / kPuntosPorMm;
}

// Draws one line of text, neither wrapped nor clipped: text wider than the cell runs past its
// edges.
void DocumentoPdf::cell(double w, double h, std::string_view texto, Alinear alinear, bool relleno, Tras tras) {
  if (!estado_->pagina) add_page();
  // A cell that would pass the bottom margin moves to a new page at the same x, so a table row
  // goes on in its column. The test is made once, so a cell taller than a page is still drawn and
  // does not loop.
  if (y_ + h > kAltoPagina - kMargenInferior && !en_cabecera_) {
    const double x = x_;
    add_page();
    x_ = x;
  }
  // A width of zero or less means up to the right margin. It comes after the break, which leaves x
  // unchanged.
  if (w <= 0) w = kAnchoPagina - kMargen - x_;
  HPDF_Page p = estado_->pagina;
  if (relleno) {
    HPDF_Page_SetRGBFill(p, componente(relleno_.r), componente(relleno_.g), componente(relleno_.b));
    // PDF places a rectangle by its lower left corner, hence y_ + h. The fill goes first so that
    // the text lies over it.
    HPDF_Page_Rectangle(p, pt(x_), static_cast<HPDF_REAL>(kAltoPaginaPt) - pt(y_ + h), pt(w), pt(h));
    HPDF_Page_Fill(p);
  }
  if (!texto.empty()) {
    // A single line: control characters (a NUL would end the text) are drawn as blanks.
    std::string linea(texto);
    for (char& c : linea)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    const double ancho = ancho_texto(linea);
    const double dx = alinear == Alinear::derecha  ? w - kMargenCelda - ancho
                      : alinear == Alinear::centro ? (w - ancho) / 2
                                                   : kMargenCelda;
    // The baseline sits 0.3 of the font size below the middle, which centres capitals by eye: with
    // h = 8 and 10 points it is 4 + 1.06 = 5.06 mm below the top.
    const double base = y_ + 0.5 * h + 0.3 * puntos_ / kPuntosPorMm;
    HPDF_Page_BeginText(p);
    HPDF_Page_SetFontAndSize(p, estado_->fuente(estilo_), static_cast<HPDF_REAL>(puntos_));
    HPDF_Page_SetRGBFill(p, componente(texto_.r), componente(texto_.g), componente(texto_.b));
    HPDF_Page_TextOut(p, pt(x_ + dx), static_cast<HPDF_REAL>(kAltoPaginaPt) - pt(base), linea.c_str());
    HPDF_Page_EndText(p);
  }
  switch (tras) {
    case Tras::derecha:
      x_ += w;
      break;
    case Tras::linea:
      x_ = kMargen;
      y_ += h;
      break;
    case Tras::debajo:
      y_ += h;
      break;
  }
}

// Breaks the text into lines by measured width, then draws each as a cell, so page breaks work as
// in cell(). Afterwards x returns to the left margin.
void DocumentoPdf::multi_cell(double w, double h, std::string_view texto, Alinear alinear) {
  if (w <= 0) w = kAnchoPagina - kMargen - x_;
  const double max = w - 2 * kMargenCelda;
  std::string s;
  s.reserve(texto.size());
  // Without the carriage returns, Windows line ends count as one break. A single final newline is
  // dropped so that it adds no empty line.
  for (char c : texto)
    if (c != '\r') s += c;
  if (!s.empty() && s.back() == '\n') s.pop_back();

  std::vector<std::string> lineas;
  std::size_t i = 0, inicio = 0, blanco = std::string::npos;
  double ancho = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      lineas.push_back(s.substr(inicio, i - inicio));
      inicio = ++i;
      blanco = std::string::npos;
      ancho = 0;
      continue;
    }
    // Remembers the last blank of the current line, the place to cut if a later character does not
    // fit.
    if (c == ' ') blanco = i;
    ancho += ancho_texto(std::string_view(&s[i], 1));
    if (ancho > max) {
      if (blanco == std::string::npos) {
        // With no blank the word is cut before the character that overflowed. If that is the first
        // of the line it is taken anyway; otherwise i would never advance.
        if (i == inicio) ++i;  // at least one character per line
        lineas.push_back(s.substr(inicio, i - inicio));
      } else {
        lineas.push_back(s.substr(inicio, blanco - inicio));
        // Steps back to just after the blank, which is dropped, and measures the word again on the
        // new line. If "hola mundo" overflows at "u", the line is "hola" and i returns to 5, the
        // "m".
        i = blanco + 1;
      }
      inicio = i;
      blanco = std::string::npos;
      ancho = 0;
    } else {
      ++i;
    }
  }
  // The remainder is always added, so an empty text still takes up one line of height h.
  lineas.push_back(s.substr(inicio));
  // Tras::debajo keeps x, so every line starts where the first one did.
  for (const auto& l : lineas) cell(w, h, l, alinear, false, Tras::debajo);
  x_ = kMargen;
}

// Takes page coordinates: it neither moves the cursor nor breaks the page.
void DocumentoPdf::line(double x1, double y1, double x2, double y2) {
  if (!estado_->pagina) add_page();
  HPDF_Page p = estado_->pagina;
  HPDF_Page_SetRGBStroke(p, componente(trazo_.r), componente(trazo_.g), componente(trazo_.b));
  HPDF_Page_SetLineWidth(p, pt(0.2));
  HPDF_Page_MoveTo(p, pt(x1), static_cast<HPDF_REAL>(kAltoPaginaPt) - pt(y1));
  HPDF_Page_LineTo(p, pt(x2), static_cast<HPDF_REAL>(kAltoPaginaPt) - pt(y2));
  HPDF_Page_Stroke(p);
}

namespace {

// Paints the current path with the fill and stroke set on the page.
void pintar(HPDF_Page p, bool rellenar, bool trazar, bool par_impar) {
  // With the even-odd rule an inner outline leaves a hole whichever way it is drawn; with the
  // other rule its direction matters. The last branch strokes, so callers must first return when
  // there is neither fill nor stroke, as trazado and circle do.
  if (rellenar && trazar)
    par_impar ? HPDF_Page_EofillStroke(p) : HPDF_Page_FillStroke(p);
  else if (rellenar)
    par_impar ? HPDF_Page_Eofill(p) : HPDF_Page_Fill(p);
  else
    HPDF_Page_Stroke(p);
}

void preparar_colores(HPDF_Page p, const std::optional<Rgb>& relleno, const std::optional<Rgb>& trazo,
                      double grosor_mm) {
  if (relleno) HPDF_Page_SetRGBFill(p, componente(relleno->r), componente(relleno->g), componente(relleno->b));
  if (trazo) {
    HPDF_Page_SetRGBStroke(p, componente(trazo->r), componente(trazo->g), componente(trazo->b));
    // A negative width becomes 0, which PDF draws as the thinnest line the device can show.
    HPDF_Page_SetLineWidth(p, pt(std::max(grosor_mm, 0.0)));
  }
}

}  // namespace

void DocumentoPdf::trazado(const std::vector<PasoTrazado>& pasos, const std::optional<Rgb>& relleno,
                           const std::optional<Rgb>& trazo, double grosor_mm, bool par_impar) {
  if ((!relleno && !trazo) || pasos.empty()) return;
  if (!estado_->pagina) add_page();
  HPDF_Page p = estado_->pagina;
  const auto y = [](double mm) { return static_cast<HPDF_REAL>(kAltoPaginaPt) - pt(mm); };
  // Without a move there would be no path, and painting none is a writer error that would make
  // output() fail. Such input draws nothing instead.
  const bool con_mover =
      std::any_of(pasos.begin(), pasos.end(), [](const PasoTrazado& s) { return s.tipo == PasoTrazado::Tipo::mover; });
  if (!con_mover) return;
  // Colours and line width are set before the path: the writer takes no state changes inside one.
  preparar_colores(p, relleno, trazo, grosor_mm);
  // A path must open with a move; steps before the first one are dropped.
  bool abierto = false;
  for (const auto& paso : pasos) {
    if (paso.tipo == PasoTrazado::Tipo::mover) {
      HPDF_Page_MoveTo(p, pt(paso.x), y(paso.y));
      abierto = true;
    } else if (!abierto) {
      continue;
    } else if (paso.tipo == PasoTrazado::Tipo::linea) {
      HPDF_Page_LineTo(p, pt(paso.x), y(paso.y));
    } else if (paso.tipo == PasoTrazado::Tipo::curva) {
      // The two control points come first and the end point last.
      HPDF_Page_CurveTo(p, pt(paso.x1), y(paso.y1), pt(paso.x2), y(paso.y2), pt(paso.x), y(paso.y));
    } else {
      HPDF_Page_ClosePath(p);
    }
  }
  pintar(p, relleno.has_value(), trazo.has_value(), par_impar);
}

void DocumentoPdf::circle(double cx, double cy, double r, const std::optional<Rgb>& relleno,
                          const std::optional<Rgb>& trazo, double grosor_mm) {
  if ((!relleno && !trazo) || r <= 0) return;
  if (!estado_->pagina) add_page();
  HPDF_Page p = estado_->pagina;
  preparar_colores(p, relleno, trazo, grosor_mm);
  HPDF_Page_Circle(p, pt(cx), static_cast<HPDF_REAL>(kAltoPaginaPt) - pt(cy), pt(r));
  pintar(p, relleno.has_value(), trazo.has_value(), false);
}

std::optional<int> DocumentoPdf::cargar_imagen(const ImagenPdf& imagen) {
  if (imagen.ancho_px <= 0 || imagen.alto_px <= 0) return std::nullopt;
  HPDF_Doc pdf = estado_->pdf;
  // A refused image is no error of the document: its error is cleared.
  const HPDF_STATUS error_previo = estado_->error, detalle_previo = estado_->detalle;
  // Clears both records of the failure: libharu's own, which would block later calls on the
  // document, and the one in Estado. An error from before the image is put back, so output() still
  // reports it.
  const auto rechazar = [&]() -> std::optional<int> {
    HPDF_ResetError(pdf);
    estado_->error = error_previo;
    estado_->detalle = detalle_previo;
    return std::nullopt;
  };
  const auto w = static_cast<HPDF_UINT>(imagen.ancho_px), h = static_cast<HPDF_UINT>(imagen.alto_px);
  HPDF_Image img = nullptr;
  if (imagen.tipo == ImagenPdf::Tipo::jpeg) {
    img = HPDF_LoadJpegImageFromMem(pdf, reinterpret_cast<const HPDF_BYTE*>(imagen.jpeg.data()),
                                    static_cast<HPDF_UINT>(imagen.jpeg.size()));
    // The size libharu reads must match the one found by the marker scan.
    if (!img || HPDF_Image_GetWidth(img) != w || HPDF_Image_GetHeight(img) != h) return rechazar();
  } else {
    // libharu takes a bare pointer and derives the length from the size, so a short buffer would
    // be read past its end. 100 × 50 pixels need 15,000 colour bytes and, if present, 5,000 alpha
    // bytes. Nothing has reached the writer yet, so there is no error to clear.
    if (imagen.rgb.size() != std::size_t{w} * h * 3 ||
        (!imagen.alfa.empty() && imagen.alfa.size() != std::size_t{w} * h))
      return std::nullopt;
    img = HPDF_LoadRawImageFromMem(pdf, reinterpret_cast<const HPDF_BYTE*>(imagen.rgb.data()), w, h, HPDF_CS_DEVICE_RGB,
                                   8);
    if (!img) return rechazar();
    if (!imagen.alfa.empty()) {
      // The mask is a grey image of the same size, where 0 is transparent and 255 opaque.
      HPDF_Image mascara = HPDF_LoadRawImageFromMem(pdf, reinterpret_cast<const HPDF_BYTE*>(imagen.alfa.data()), w, h,
                                                    HPDF_CS_DEVICE_GRAY, 8);
      if (!mascara || HPDF_Image_AddSMask(img, mascara) != HPDF_OK) return rechazar();
    }
  }
  estado_->imagenes.push_back(img);
  return static_cast<int>(estado_->imagenes.size() - 1);
}

void DocumentoPdf::dibujar_imagen(int imagen, double x, double y, double w, double h) {
  // Ids belong to the document that loaded the image; one outside its list draws nothing.
  if (imagen < 0 || static_cast<std::size_t>(imagen) >= estado_->imagenes.size()) return;
  if (!estado_->pagina) add_page();
  HPDF_Page_DrawImage(estado_->pagina, estado_->imagenes[static_cast<std::size_t>(imagen)], pt(x),
                      static_cast<HPDF_REAL>(kAltoPaginaPt) - pt(y + h), pt(w), pt(h));
}

// Loads the image on each call. For one repeated on several pages, call cargar_imagen once and
// dibujar_imagen per page, so that the file holds it only once.
bool DocumentoPdf::image(const ImagenPdf& imagen, double x, double y, double w, double h) {
  const auto id = cargar_imagen(imagen);
  if (!id) return false;
  dibujar_imagen(*id, x, y, w, h);
  return true;
}

std::string DocumentoPdf::output() {
  // A document with nothing drawn still comes out with one page.
  if (!estado_->pagina) add_page();
  HPDF_Doc pdf = estado_->pdf;
  // Skipped when drawing has already failed; the check at the end then throws.
  if (estado_->error == HPDF_OK) HPDF_SaveToStream(pdf);
  std::string bytes;
  if (estado_->error == HPDF_OK) {
    bytes.resize(HPDF_GetStreamSize(pdf));
    std::size_t leidos = 0;
    while (leidos < bytes.size()) {
      // n carries the bytes wanted into the call and the bytes read out of it. The end-of-stream
      // status can come with the last bytes, so it is not a failure, while a read of 0 bytes ends
      // the loop to keep it from spinning.
      auto n = static_cast<HPDF_UINT32>(bytes.size() - leidos);
      const HPDF_STATUS st = HPDF_ReadFromStream(pdf, reinterpret_cast<HPDF_BYTE*>(bytes.data() + leidos), &n);
      leidos += n;
      if (n == 0 || (st != HPDF_OK && st != HPDF_STREAM_EOF)) break;
    }
    bytes.resize(leidos);
  }
  // Covers errors from drawing, saving and reading back alike, so no partial file is returned
  // after one.
  if (estado_->error != HPDF_OK) {
    char texto[96];
    std::snprintf(texto, sizeof texto, "Error del generador de PDF 0x%04X (%u).", static_cast<unsigned>(estado_->error),
                  static_cast<unsigned>(estado_->detalle));
    throw ErrorPdf(texto);
  }
  return bytes;
}

// Documents created while at least one of these objects lives are written uncompressed.
SinCompresionParaPruebas::SinCompresionParaPruebas() { ++g_sin_compresion; }
SinCompresionParaPruebas::~SinCompresionParaPruebas() { --g_sin_compresion; }

}  // namespace vel::ui::pdf
