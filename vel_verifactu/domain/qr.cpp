/*
 * Builds the check address of an invoice and draws it as a QR image. The address joins a host read
 * from the settings, a fixed path and the encoded invoice fields. The image goes from text to
 * libqrencode modules, then to a greyscale pixel buffer in memory, then to PNG bytes through
 * libpng. The two halves are independent: render_png takes whatever text it is given.
 */
#include "vel_verifactu/domain/qr.h"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "vel_core/settings.h"
#include "vel_core/text.h"

namespace vel::verifactu::domain {

namespace {

constexpr int kZonaSilencio = 4;
constexpr std::size_t kLadoMaximo = 16384;

// A setting that is blank after trimming counts as unset, so the address does not end up without a
// host. The setting is looked up on each call.
std::string host(std::string_view clave, std::string_view por_defecto) {
  std::string h = core::text::strip(core::settings().str(clave, por_defecto));
  return h.empty() ? std::string(por_defecto) : h;
}

// The symbol is allocated by libqrencode and must go back through QRcode_free, also when a later
// step throws.
struct LiberarQr {
  void operator()(QRcode* qr) const { QRcode_free(qr); }
};

}  // namespace

std::string BASE_QR(std::string_view entorno) {
  std::string h;
  if (entorno == "produccion") {
    h = host("VEL_AEAT_QR_HOST_PRODUCCION", kHostQrProduccionPorDefecto);
  } else if (entorno == "preproduccion") {
    h = host("VEL_AEAT_QR_HOST_PREPRODUCCION", kHostQrPreproduccionPorDefecto);
  } else {
    throw std::invalid_argument("Entorno de QR desconocido: '" + std::string(entorno) +
                                "'. Use 'produccion' o 'preproduccion'.");
  }
  return "https://" + h + std::string(kRutaQr);
}

std::string build_url_qr(const DatosQr& d) {
  using core::text::percent_encode_component;
  using core::text::strip;
  return BASE_QR(d.entorno) + "?nif=" + percent_encode_component(strip(d.nif)) +
         "&numserie=" + percent_encode_component(strip(d.num_serie)) +
         "&fecha=" + percent_encode_component(d.fecha.dmy_dash()) +
         "&importe=" + percent_encode_component(importe(d.importe_total));
}

std::vector<std::uint8_t> render_png(std::string_view url, int scale) {
  if (scale < 1) throw std::invalid_argument("La escala del QR debe ser al menos 1.");
  // The encoder takes a C string and would stop at the first null byte, giving a code with a
  // shortened address.
  if (url.find('\0') != std::string_view::npos)
    throw std::invalid_argument("La dirección del QR contiene un byte nulo.");
  const std::string texto(url);
  // Smallest version that holds the text, segments chosen by libqrencode.
  std::unique_ptr<QRcode, LiberarQr> qr(QRcode_encodeString(texto.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!qr) throw std::runtime_error("No se pudo generar el código QR de la dirección.");

  const auto modulos = static_cast<std::size_t>(qr->width);
  const std::size_t lado_modulos = modulos + 2 * kZonaSilencio;
  // Dividing the limit avoids overflow in the product. A symbol of 21 modules has a side of 29
  // with its margins, and 16384 / 29 is 564: scale 564 gives 16356 pixels, 565 is refused.
  if (static_cast<std::size_t>(scale) > kLadoMaximo / lado_modulos) {
    throw std::invalid_argument("La escala del QR es demasiado grande.");
  }
  const std::size_t lado = lado_modulos * static_cast<std::size_t>(scale);

  // White background; bit 0 of each libqrencode byte marks a dark module.
  std::vector<png_byte> pixeles(lado * lado, 0xFF);
  for (std::size_t y = 0; y < modulos; ++y) {
    for (std::size_t x = 0; x < modulos; ++x) {
      if ((qr->data[y * modulos + x] & 1) == 0) continue;
      // The margin shifts each module: at scale 4, module 0 starts at pixel 16.
      const std::size_t x0 = (x + kZonaSilencio) * static_cast<std::size_t>(scale);
      const std::size_t y0 = (y + kZonaSilencio) * static_cast<std::size_t>(scale);
      for (std::size_t dy = 0; dy < static_cast<std::size_t>(scale); ++dy) {
        std::fill_n(pixeles.begin() + static_cast<std::ptrdiff_t>((y0 + dy) * lado + x0), scale, png_byte{0});
      }
    }
  }

  // libpng's simplified API: a first call measures, the second writes.
  auto escribir = [&](void* destino, png_alloc_size_t& tamano) {
    png_image imagen{};
    imagen.version = PNG_IMAGE_VERSION;
    imagen.width = static_cast<png_uint_32>(lado);
    imagen.height = static_cast<png_uint_32>(lado);
    imagen.format = PNG_FORMAT_GRAY;
    // A row stride of 0 tells libpng that rows are packed, as they are in pixeles.
    if (!png_image_write_to_memory(&imagen, destino, &tamano, 0, pixeles.data(), 0, nullptr)) {
      throw std::runtime_error(std::string("No se pudo escribir el PNG del QR: ") + imagen.message);
    }
  };
  png_alloc_size_t tamano = 0;
  escribir(nullptr, tamano);
  std::vector<std::uint8_t> png(tamano);
  escribir(png.data(), tamano);
  // The second call sets tamano to the bytes written, so the buffer is cut to that length.
  png.resize(tamano);
  return png;
}

}  // namespace vel::verifactu::domain
