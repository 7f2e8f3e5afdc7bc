#pragma once
// The invoice's QR check code: the address of the tax agency's check service
// and its image.
//
// Settings: VEL_AEAT_QR_HOST_PRODUCCION (default
// www2.agenciatributaria.gob.es) and VEL_AEAT_QR_HOST_PREPRODUCCION (default
// prewww2.aeat.es), the hosts of the check service; the path is fixed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/datetime.h"
#include "vel_verifactu/domain/huella.h"

namespace vel::verifactu::domain {

inline constexpr std::string_view kHostQrProduccionPorDefecto = "www2.agenciatributaria.gob.es";
inline constexpr std::string_view kHostQrPreproduccionPorDefecto = "prewww2.aeat.es";
inline constexpr std::string_view kRutaQr = "/wlpl/TIKE-CONT/ValidarQR";

// Base address of the check service of `entorno` ("produccion" or
// "preproduccion"); std::invalid_argument for any other key.
std::string BASE_QR(std::string_view entorno);

// The arguments of build_url_qr, by name: build_url_qr({.nif = …, …}).
struct DatosQr {
  std::string nif;
  std::string num_serie;
  core::Date fecha;
  Importe importe_total{core::Decimal()};
  std::string entorno = "produccion";
};

// BASE_QR(entorno) + "?nif=…&numserie=…&fecha=dd-mm-yyyy&importe=…", texts
// trimmed, amount as importe(), every value percent-encoded from its UTF-8
// bytes (only ASCII letters, digits and "-_.~" stay).
std::string build_url_qr(const DatosQr& datos);

// QR code (ISO/IEC 18004, error correction M) of `url` as an 8-bit greyscale
// PNG, `scale` pixels per module, with the 4-module quiet zone.
// std::invalid_argument when scale is below 1 or the image would be wider
// than 16384 pixels; std::runtime_error when the text does not fit a QR code.
std::vector<std::uint8_t> render_png(std::string_view url, int scale = 4);

}  // namespace vel::verifactu::domain
