#pragma once
// The showcase workshop's drawn branding: a yellow gear on a blue rounded
// badge, as a 64 × 64 favicon and as a logo with the workshop's name beside
// the gear. Both are drawn at four times their size on a transparent RGBA
// canvas with our own small rasteriser (polygons, discs, rounded rectangles;
// no anti-aliasing, the reduction smooths the edges), the text is rendered
// with FreeType and measured by its ink box, and the canvas is reduced with
// Lanczos (libvips) and encoded as PNG.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vel::domain::services {

struct ColorRgb {
  std::uint8_t r, g, b;
};

inline constexpr ColorRgb COLOR_TALLER{10, 91, 227};   // badge, favicon background, gear hole
inline constexpr ColorRgb COLOR_ACENTO{255, 212, 0};   // the gear
inline constexpr ColorRgb COLOR_TEXTO{255, 255, 255};  // the name in the logo
inline constexpr std::string_view NOMBRE_TALLER_LOGO = "Taller Demo";

struct Punto {
  double x, y;
};

// An RGBA canvas of 8-bit straight-alpha pixels, fully transparent when new.
class Lienzo {
 public:
  Lienzo(int ancho, int alto);
  int ancho() const { return ancho_; }
  int alto() const { return alto_; }
  const std::vector<std::uint8_t>& rgba() const { return rgba_; }
  // The alpha of pixel (x, y).
  std::uint8_t alfa(int x, int y) const { return rgba_[(static_cast<std::size_t>(y) * ancho_ + x) * 4 + 3]; }

  // Opaque fills of the pixels whose centre lies inside the shape.
  void poligono(const std::vector<Punto>& puntos, ColorRgb color);
  // The disc inscribed in the square from (x0, y0) to (x1, y1), both included.
  void disco(int x0, int y0, int x1, int y1, ColorRgb color);
  // The rectangle from (x0, y0) to (x1, y1), both included, with circular
  // corners of `radio`.
  void rectangulo_redondeado(int x0, int y0, int x1, int y1, int radio, ColorRgb color);
  // Paints `color` over the pixel with coverage `cobertura` (0–255).
  void mezclar(int x, int y, ColorRgb color, std::uint8_t cobertura);

 private:
  int ancho_, alto_;
  std::vector<std::uint8_t> rgba_;
};

// Ink box of a text drawn with its origin (left end of the ascender line) at
// (0, 0): left, top, right (exclusive), bottom (exclusive).
struct CajaTinta {
  int izquierda = 0, arriba = 0, derecha = 0, abajo = 0;
};

// A TrueType face loaded at a pixel size; when no font file loads, the image
// library's own text rendering with its default sans-serif font, and when
// that fails too, none: the text is then left out (empty ink box).
class Fuente {
 public:
  ~Fuente();
  Fuente(const Fuente&) = delete;
  Fuente& operator=(const Fuente&) = delete;

  // A TrueType file was loaded (not the fallback).
  bool cargada() const { return cara_ != nullptr; }
  const std::string& fichero() const { return fichero_; }
  CajaTinta medir(std::string_view texto) const;
  // Draws the text with its origin at (x, y).
  void dibujar(Lienzo& lienzo, int x, int y, std::string_view texto, ColorRgb color) const;

 private:
  friend std::unique_ptr<Fuente> _fuente(int size, const std::vector<std::string>& ficheros);
  Fuente() = default;
  template <class F>
  void recorrer(std::string_view texto, F&& glifo) const;

  void* biblioteca_ = nullptr;  // FT_Library
  void* cara_ = nullptr;        // FT_Face
  int ascendente_ = 0;
  std::string fichero_;
  int tamano_ = 0;
};

// The first of the usual bold sans-serif font files that loads at `size`
// pixels (DejaVu Sans Bold first), or of `ficheros` when given.
const std::vector<std::string>& ficheros_fuente();
std::unique_ptr<Fuente> _fuente(int size, const std::vector<std::string>& ficheros = ficheros_fuente());

// The gear outline: four points per tooth i (a = i × 360°/dientes from the
// positive x axis, y pointing down): two on the outer radius at a ∓ 0.3 step,
// two on the inner radius at b ∓ 0.3 step with b = a + step / 2.
std::vector<Punto> _puntos_engranaje(Punto centro, double radio_exterior, double radio_interior, int dientes);

// An 8-tooth gear of radius `radio` (inner radius 0.74 r) with a body disc of
// 0.52 r and a hole of 0.3 r in `color_hueco`.
void _icono_engranaje(Lienzo& lienzo, Punto centro, int radio, ColorRgb color, ColorRgb color_hueco);

// PNG bytes of the logo (badge, gear, `nombre`); its width follows the
// name's measured width.
std::string _generar_logo(std::string_view nombre = NOMBRE_TALLER_LOGO);
// PNG bytes of the 64 × 64 favicon.
std::string _generar_favicon();

// The canvas reduced to ancho × alto with Lanczos and encoded as PNG.
// std::runtime_error when the image library fails.
std::string reducir_a_png(const Lienzo& lienzo, int ancho, int alto);

}  // namespace vel::domain::services
