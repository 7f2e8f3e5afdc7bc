/*
 * Turns a fiscal record into its fingerprint in two steps: a build_cadena function writes the
 * fields as one text, and sha256_hex digests that text. Amounts and instants pass through importe
 * and fecha_hora_huso first, so the same amount given as "21" or "21.00" yields the same text. No
 * state is kept between calls; the caller supplies the previous fingerprint inside the record.
 */
#include "vel_verifactu/domain/huella.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "vel_core/text.h"

namespace vel::verifactu::domain {

namespace {

core::Decimal como_decimal(const std::string& texto) {
  const std::string limpio = core::text::strip(texto);
  const auto d = core::Decimal::parse(limpio);
  if (!d) throw core::DecimalError("Importe no válido: '" + limpio + "'.");
  return *d;
}

core::Decimal como_decimal(double v) {
  // Shortest text that reads back as the same double ("123.1", "1e+22").
  std::array<char, 64> buf{};
  // to_chars also writes NaN and infinities as words, so those are refused by the parse in the
  // text overload and not by ec.
  const auto [fin, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  if (ec != std::errc()) throw core::DecimalError("Importe no válido.");
  return como_decimal(std::string(buf.data(), fin));
}

}  // namespace

std::string importe(const Importe& valor) {
  core::Decimal d;
  switch (valor.forma()) {
    case Importe::Forma::decimal:
      d = valor.decimal();
      break;
    case Importe::Forma::real:
      d = como_decimal(valor.real());
      break;
    case Importe::Forma::texto:
      d = como_decimal(valor.texto());
      break;
  }
  // All three forms are rounded here: the double 2.675 is read as exactly 2.675 and becomes 2.68,
  // the even cent.
  return d.quantize(2, core::Rounding::half_even).to_string();
}

RegistroAlta RegistroAlta::con_huella_anterior(std::string huella) const {
  RegistroAlta copia = *this;
  copia.huella_anterior = std::move(huella);
  return copia;
}

std::string fecha_hora_huso(core::Instant instant) {
  // Date, time and offset come from this one conversion, so they agree near midnight: 23:30 UTC on
  // 31 January 2026 is written 2026-02-01T00:30:00+01:00.
  const core::LocalDateTime local = core::to_madrid(instant);
  const int offset = local.utc_offset_minutes;
  // The sign is written apart, so the division needs the absolute value: -90 gives 90 / 60 and 90
  // % 60, hence -01:30.
  const int abs_offset = offset < 0 ? -offset : offset;
  std::array<char, 16> huso{};
  std::snprintf(huso.data(), huso.size(), "%c%02d:%02d", offset < 0 ? '-' : '+', abs_offset / 60, abs_offset % 60);
  std::array<char, 16> hora{};
  std::snprintf(hora.data(), hora.size(), "%02d:%02d:%02d", local.time.hour(), local.time.minute(),
                local.time.second());
  return local.date.iso() + "T" + hora.data() + huso.data();
}

std::string build_cadena_alta(const RegistroAlta& r) {
  using core::text::strip;
  // Key names, their order and the separators are part of the hashed text; changing one changes
  // the fingerprint of the record.
  return "IDEmisorFactura=" + strip(r.nif_emisor) + "&NumSerieFactura=" + strip(r.num_serie) +
         "&FechaExpedicionFactura=" + r.fecha_expedicion.dmy_dash() + "&TipoFactura=" + strip(r.tipo_factura) +
         "&CuotaTotal=" + importe(r.cuota_total) + "&ImporteTotal=" + importe(r.importe_total) +
         "&Huella=" + strip(r.huella_anterior) + "&FechaHoraHusoGenRegistro=" + fecha_hora_huso(r.gen_ts);
}

std::string build_cadena_anulacion(const RegistroAnulacion& r) {
  using core::text::strip;
  return "IDEmisorFacturaAnulada=" + strip(r.nif_emisor) + "&NumSerieFacturaAnulada=" + strip(r.num_serie) +
         "&FechaExpedicionFacturaAnulada=" + r.fecha_expedicion.dmy_dash() + "&Huella=" + strip(r.huella_anterior) +
         "&FechaHoraHusoGenRegistro=" + fecha_hora_huso(r.gen_ts);
}

std::string sha256_hex(std::string_view cadena) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(cadena.data(), cadena.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 no disponible");
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xAF is written as A, then F.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

std::string huella_alta(const RegistroAlta& r) { return sha256_hex(build_cadena_alta(r)); }
std::string huella_anulacion(const RegistroAnulacion& r) { return sha256_hex(build_cadena_anulacion(r)); }

}  // namespace vel::verifactu::domain
