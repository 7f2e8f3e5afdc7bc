#pragma once
// The image optimiser: every uploaded photo and logo is decoded, turned
// upright by its EXIF orientation, shrunk to fit a square and re-encoded
// without any metadata (no EXIF, so no GPS position, no colour profile),
// photos as JPEG and logos as PNG with their transparency.
//
//   imagenes::ImagenEnMemoria foto = imagenes::optimizar_imagen(subida.bytes);
//   storage->save("ordenes/fotos/2026/03/" + nombre + foto.extension, foto.bytes, foto.content_type);
//
// Decoding is done by libvips (HEIF/HEIC from phones through its libheif
// loader) and limited to the photo formats JPEG, PNG, WebP, GIF, TIFF and
// HEIF/AVIF; anything else is not an image here.
#include <stdexcept>
#include <string>
#include <string_view>

#include "vel_core/http/request.h"

namespace vel::ui::imagenes {

// Photos fit within LADO_MAXIMO × LADO_MAXIMO, logos within
// LADO_MAXIMO_LOGO × LADO_MAXIMO_LOGO; smaller images are never enlarged.
inline constexpr int LADO_MAXIMO = 1600;
inline constexpr int CALIDAD_JPEG = 82;
inline constexpr int LADO_MAXIMO_LOGO = 256;

// An encoded image without a name: the caller names and stores it.
struct ImagenEnMemoria {
  std::string bytes;
  std::string content_type;  // "image/jpeg" or "image/png"
  std::string extension;     // ".jpg" or ".png"
  int ancho = 0;
  int alto = 0;
};

// The bytes could not be decoded or encoded; what() carries the image
// library's message (for logs, not for users).
class ErrorImagen : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Starts the image library once per process (thread-safe; later calls do
// nothing). Every function below calls it.
void iniciar();

// Whether HEIF/HEIC photos can be decoded (the library's libheif loader was
// found at start); without it such photos are refused as non-images.
bool heif_disponible();

// The bytes are of one of the accepted formats and their header reads as an
// image with a size. Cheap: the pixels are not decoded.
bool es_imagen_decodificable(std::string_view bytes);

// A photo: upright, sRGB without transparency (transparent parts on white),
// fitted within lado_maximo on both sides, JPEG of quality `calidad` with
// optimised coding. ErrorImagen for bytes that do not decode completely.
ImagenEnMemoria optimizar_imagen(std::string_view bytes, int lado_maximo = LADO_MAXIMO, int calidad = CALIDAD_JPEG);
ImagenEnMemoria optimizar_imagen(const core::http::UploadedFile& subida, int lado_maximo = LADO_MAXIMO,
                                 int calidad = CALIDAD_JPEG);

// A logo: upright, sRGB with an alpha channel (transparency kept), fitted
// within lado_maximo on both sides, PNG at the highest compression.
// ErrorImagen as above.
ImagenEnMemoria optimizar_logo(std::string_view bytes, int lado_maximo = LADO_MAXIMO_LOGO);
ImagenEnMemoria optimizar_logo(const core::http::UploadedFile& subida, int lado_maximo = LADO_MAXIMO_LOGO);

}  // namespace vel::ui::imagenes
