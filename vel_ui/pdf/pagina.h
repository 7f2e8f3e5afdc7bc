#pragma once
// The page model of the printed documents, on libharu: A4 pages measured in
// millimetres from the top-left corner, a current position, single- and
// multi-line cells, rules, filled rectangles and images, the automatic page
// break and a header hook run each time a page is opened (also by the
// automatic break), before anything else is drawn on that page.
//
// Text is drawn with the core Helvetica fonts in WinAnsiEncoding: every text
// given here is already Windows-1252 bytes (see safe() in pdf/documentos.h).
//
// libharu itself is only included in pagina.cpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vel::ui::pdf {

// A failure of the PDF writer itself.
class ErrorPdf : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};

// A decoded image ready to be placed on a page. PNG files are decoded here
// (8-bit RGB plus an alpha plane when the file has transparency); JPEG files
// are embedded as they are once their structure has been checked. Other
// formats are not accepted.
struct ImagenPdf {
  enum class Tipo { raster, jpeg };
  Tipo tipo = Tipo::raster;
  int ancho_px = 0;
  int alto_px = 0;
  std::string rgb;   // raster: ancho_px × alto_px × 3 bytes
  std::string alfa;  // raster with transparency: ancho_px × alto_px bytes; empty when opaque
  std::string jpeg;  // jpeg: the file's bytes
};

// The image in `bytes`, or none when it is empty, not a PNG or JPEG file, or
// does not decode. Never throws.
std::optional<ImagenPdf> abrir_imagen(std::string_view bytes) noexcept;

// One step of a vector outline, in mm on the page: a move or a straight line
// to (x, y), a cubic curve through the control points (x1, y1) and (x2, y2)
// to (x, y), or the closing of the current sub-path.
struct PasoTrazado {
  enum class Tipo { mover, linea, curva, cerrar };
  Tipo tipo = Tipo::mover;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0, x = 0, y = 0;
};

// Font styles of the core Helvetica family.
enum class Estilo { normal, negrita, cursiva };

// Alignment of a cell's text.
enum class Alinear { izquierda, derecha, centro };

// Where the position goes after a cell: to its right, to the start of the
// next line (left margin), or below it (same x).
enum class Tras { derecha, linea, debajo };

class DocumentoPdf {
 public:
  static constexpr double kAnchoPagina = 210.0;
  static constexpr double kAltoPagina = 297.0;
  static constexpr double kMargen = 12.0;
  static constexpr double kMargenInferior = 14.0;
  static constexpr double kAnchoTexto = kAnchoPagina - 2 * kMargen;  // 186 mm
  // Horizontal padding of the text inside a cell.
  static constexpr double kMargenCelda = 1.0;

  DocumentoPdf();
  virtual ~DocumentoPdf();
  DocumentoPdf(const DocumentoPdf&) = delete;
  DocumentoPdf& operator=(const DocumentoPdf&) = delete;

  // Opens a new page: position at the top-left margin, then header().
  void add_page();
  int paginas() const noexcept { return paginas_; }

  double x() const noexcept { return x_; }
  double y() const noexcept { return y_; }
  void set_x(double x) noexcept { x_ = x; }
  void set_y(double y) noexcept { y_ = y; }
  void set_xy(double x, double y) noexcept {
    x_ = x;
    y_ = y;
  }
  // Down by `h` mm, back at the left margin.
  void ln(double h) noexcept {
    x_ = kMargen;
    y_ += h;
  }

  void set_font(Estilo estilo, double puntos);
  void set_text_color(Rgb c) noexcept { texto_ = c; }
  void set_fill_color(Rgb c) noexcept { relleno_ = c; }
  void set_draw_color(Rgb c) noexcept { trazo_ = c; }

  // Width in mm of Windows-1252 text in the current font.
  double ancho_texto(std::string_view texto) const;

  // A single-line cell of width `w` (0: up to the right margin) and height
  // `h` at the current position. A cell that would cross the page-break line
  // (14 mm above the bottom edge) opens a new page first and is drawn at the
  // same x on it.
  void cell(double w, double h, std::string_view texto, Alinear alinear = Alinear::izquierda, bool relleno = false,
            Tras tras = Tras::derecha);
  // Text wrapped at blanks (or inside a word longer than the width) and at
  // line feeds into single-line cells of height `h` each; afterwards the
  // position is at the left margin below the last line.
  void multi_cell(double w, double h, std::string_view texto, Alinear alinear = Alinear::izquierda);
  // A rule in the draw colour, 0.2 mm wide.
  void line(double x1, double y1, double x2, double y2);
  // Fills and/or strokes an outline (nothing when neither colour is given);
  // `par_impar` fills by the even-odd rule instead of the non-zero one.
  void trazado(const std::vector<PasoTrazado>& pasos, const std::optional<Rgb>& relleno,
               const std::optional<Rgb>& trazo, double grosor_mm, bool par_impar = false);
  // A circle of radius `r` centred on (cx, cy), filled and/or outlined.
  void circle(double cx, double cy, double r, const std::optional<Rgb>& relleno, const std::optional<Rgb>& trazo,
              double grosor_mm);
  // Whether a block `h` mm high at the current position would cross the
  // page-break line.
  bool cruza_salto(double h) const noexcept { return y_ + h > kAltoPagina - kMargenInferior; }
  // Adds the image to the document once (its handle), or none when the
  // writer refuses it; drawing one handle on many pages keeps one copy of the
  // image in the file.
  std::optional<int> cargar_imagen(const ImagenPdf& imagen);
  // Draws a loaded image with its top-left corner at (x, y), w × h mm.
  void dibujar_imagen(int imagen, double x, double y, double w, double h);
  // Both: false when the writer refused the image (nothing is drawn then).
  bool image(const ImagenPdf& imagen, double x, double y, double w, double h);

  // The finished document. ErrorPdf when the writer failed.
  std::string output();

 protected:
  // Runs on every new page before its content; nothing by default.
  virtual void header() {}

 private:
  struct Estado;
  std::unique_ptr<Estado> estado_;
  int paginas_ = 0;
  double x_ = kMargen;
  double y_ = kMargen;
  bool en_cabecera_ = false;
  Estilo estilo_ = Estilo::normal;
  double puntos_ = 12.0;
  Rgb texto_{0, 0, 0};
  Rgb relleno_{255, 255, 255};
  Rgb trazo_{0, 0, 0};
};

// While one lives, new documents are written without stream compression so
// tests can read the drawing operators and the texts. Tests only.
class SinCompresionParaPruebas {
 public:
  SinCompresionParaPruebas();
  ~SinCompresionParaPruebas();
  SinCompresionParaPruebas(const SinCompresionParaPruebas&) = delete;
  SinCompresionParaPruebas& operator=(const SinCompresionParaPruebas&) = delete;
};

}  // namespace vel::ui::pdf
