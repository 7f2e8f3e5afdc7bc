#include "vel_ui/imagenes.h"

#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>

#include "vel_core/log.h"

namespace vel::ui::imagenes {

namespace {

// The loaders accepted for uploads: photo formats only. libvips can also
// read documents, vector drawings, scientific and raw formats, and
// anything ImageMagick knows; none of those is a photo, and each widens
// what an upload can make the server parse.
constexpr std::array<std::string_view, 8> kCargadores = {
    "VipsForeignLoadJpegBuffer",  "VipsForeignLoadPngBuffer", "VipsForeignLoadSpngBuffer", "VipsForeignLoadWebpBuffer",
    "VipsForeignLoadNsgifBuffer", "VipsForeignLoadGifBuffer", "VipsForeignLoadTiffBuffer", "VipsForeignLoadHeifBuffer",
};

// Truncated or corrupt pixel data is an error, not a grey band.
constexpr const char* kOpcionesCarga = "fail_on=truncated";

bool iniciada = false;

// The library's warnings (a damaged upload, mostly: the user's fault, which
// the form reports) go to our log at debug level instead of standard error.
void avisos_vips(const gchar*, GLogLevelFlags, const gchar* mensaje, gpointer) {
  static const auto logger = core::log::get("vel_ui.imagenes");
  logger->debug("libvips: {}", mensaje != nullptr ? mensaje : "");
}

// Owns one reference to a libvips image.
class Imagen {
 public:
  Imagen() = default;
  explicit Imagen(VipsImage* p) : p_(p) {}
  Imagen(const Imagen&) = delete;
  Imagen& operator=(const Imagen&) = delete;
  ~Imagen() {
    if (p_ != nullptr) g_object_unref(p_);
  }
  VipsImage* get() const { return p_; }
  VipsImage** out() { return &p_; }
  // Replaces the image by the result of a step.
  void reset(VipsImage* p) {
    if (p_ != nullptr) g_object_unref(p_);
    p_ = p;
  }

 private:
  VipsImage* p_ = nullptr;
};

// The library's message (and clears it).
std::string mensaje_vips() {
  char* texto = vips_error_buffer_copy();
  std::string out = texto != nullptr ? texto : "";
  g_free(texto);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out.empty() ? std::string("error de la biblioteca de imágenes") : out;
}

[[noreturn]] void fallar(std::string_view que) { throw ErrorImagen(std::string(que) + ": " + mensaje_vips()); }

void exigir_iniciada() {
  iniciar();
  if (!iniciada) throw ErrorImagen("la biblioteca de imágenes no se pudo iniciar");
}

bool cargador_admitido(std::string_view bytes) {
  const char* cargador = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (cargador == nullptr) {
    vips_error_clear();
    return false;
  }
  return std::find(kCargadores.begin(), kCargadores.end(), std::string_view(cargador)) != kCargadores.end();
}

// Decoded, upright and fitted within lado × lado (never enlarged), as sRGB
// with 8 bits per band; the alpha channel, if any, is still there.
void preparar(std::string_view bytes, int lado, Imagen& img) {
  exigir_iniciada();
  if (lado < 1) throw std::invalid_argument("lado_maximo debe ser positivo");
  if (bytes.empty() || !cargador_admitido(bytes)) throw ErrorImagen("formato de imagen no admitido");
  // The thumbnail operation shrinks while decoding where the format allows
  // (JPEG, HEIF) and applies the EXIF orientation.
  if (vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), img.out(), lado, "height", lado, "size",
                            VIPS_SIZE_DOWN, "option_string", kOpcionesCarga, nullptr) != 0)
    fallar("no se pudo leer la imagen");
  VipsImage* paso = nullptr;
  if (vips_colourspace(img.get(), &paso, VIPS_INTERPRETATION_sRGB, nullptr) != 0) fallar("no se pudo pasar a sRGB");
  img.reset(paso);
  if (vips_image_get_format(img.get()) != VIPS_FORMAT_UCHAR) {
    if (vips_cast_uchar(img.get(), &paso, nullptr) != 0) fallar("no se pudo pasar a 8 bits");
    img.reset(paso);
  }
}

ImagenEnMemoria resultado(const Imagen& img, void* datos, std::size_t largo, const char* tipo, const char* ext) {
  ImagenEnMemoria out;
  out.bytes.assign(static_cast<const char*>(datos), largo);
  g_free(datos);
  out.content_type = tipo;
  out.extension = ext;
  out.ancho = vips_image_get_width(img.get());
  out.alto = vips_image_get_height(img.get());
  return out;
}

}  // namespace

void iniciar() {
  static std::once_flag una_vez;
  std::call_once(una_vez, [] {
    // Also loads the libvips modules, among them the HEIF loader (libheif);
    // a missing module only leaves its format out.
    iniciada = VIPS_INIT("velmora") == 0;
    if (!iniciada) {
      core::log::get("vel_ui.imagenes")->error("No se pudo iniciar libvips: {}", mensaje_vips());
      return;
    }
    g_log_set_handler(
        "VIPS",
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
        avisos_vips, nullptr);
  });
}

bool heif_disponible() {
  iniciar();
  return iniciada && vips_type_find("VipsOperation", "heifload_buffer") != 0;
}

bool es_imagen_decodificable(std::string_view bytes) {
  iniciar();
  if (!iniciada || bytes.empty() || !cargador_admitido(bytes)) return false;
  // Reads the header only.
  Imagen img(vips_image_new_from_buffer(bytes.data(), bytes.size(), kOpcionesCarga, nullptr));
  if (img.get() == nullptr) {
    vips_error_clear();
    return false;
  }
  return vips_image_get_width(img.get()) > 0 && vips_image_get_height(img.get()) > 0;
}

ImagenEnMemoria optimizar_imagen(std::string_view bytes, int lado_maximo, int calidad) {
  if (calidad < 1 || calidad > 100) throw std::invalid_argument("calidad debe estar entre 1 y 100");
  Imagen img;
  preparar(bytes, lado_maximo, img);
  VipsImage* paso = nullptr;
  if (vips_image_hasalpha(img.get())) {
    VipsArrayDouble* blanco = vips_array_double_newv(1, 255.0);
    const int r = vips_flatten(img.get(), &paso, "background", blanco, nullptr);
    vips_area_unref(VIPS_AREA(blanco));
    if (r != 0) fallar("no se pudo quitar la transparencia");
    img.reset(paso);
  }
  if (vips_image_get_bands(img.get()) > 3) {
    if (vips_extract_band(img.get(), &paso, 0, "n", 3, nullptr) != 0) fallar("no se pudo pasar a RGB");
    img.reset(paso);
  }
  void* datos = nullptr;
  std::size_t largo = 0;
  // Pixels are computed here: a fault in the data surfaces now.
  if (vips_jpegsave_buffer(img.get(), &datos, &largo, "Q", calidad, "optimize_coding", TRUE, "strip", TRUE, nullptr) !=
      0)
    fallar("no se pudo codificar la foto");
  return resultado(img, datos, largo, "image/jpeg", ".jpg");
}

ImagenEnMemoria optimizar_imagen(const core::http::UploadedFile& subida, int lado_maximo, int calidad) {
  return optimizar_imagen(subida.bytes, lado_maximo, calidad);
}

ImagenEnMemoria optimizar_logo(std::string_view bytes, int lado_maximo) {
  Imagen img;
  preparar(bytes, lado_maximo, img);
  VipsImage* paso = nullptr;
  if (!vips_image_hasalpha(img.get())) {
    if (vips_bandjoin_const1(img.get(), &paso, 255.0, nullptr) != 0) fallar("no se pudo añadir la transparencia");
    img.reset(paso);
  }
  void* datos = nullptr;
  std::size_t largo = 0;
  if (vips_pngsave_buffer(img.get(), &datos, &largo, "compression", 9, "strip", TRUE, nullptr) != 0)
    fallar("no se pudo codificar el logo");
  return resultado(img, datos, largo, "image/png", ".png");
}

ImagenEnMemoria optimizar_logo(const core::http::UploadedFile& subida, int lado_maximo) {
  return optimizar_logo(subida.bytes, lado_maximo);
}

}  // namespace vel::ui::imagenes
