#pragma once
// Fingerprints (huellas) of VERI*FACTU invoicing records: the key=value
// string of an issue or a cancellation record and its SHA-256.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "vel_core/datetime.h"
#include "vel_core/decimal.h"

namespace vel::verifactu::domain {

// The previous-fingerprint value of the first record of a chain.
inline constexpr std::string_view CADENA_INICIAL = "";
// The legend printed with the QR code.
inline constexpr std::string_view LEYENDA_VERIFACTU = "VERI*FACTU";

// An amount as the caller has it: an exact decimal, a floating-point number
// or text. It is read as a decimal only when written (importe()).
class Importe {
 public:
  enum class Forma { decimal, real, texto };

  Importe(const core::Decimal& valor) : forma_(Forma::decimal), decimal_(valor) {}  // NOLINT
  Importe(double valor) : forma_(Forma::real), real_(valor) {}                      // NOLINT
  template <std::integral I>
  requires(!std::same_as<I, bool>) Importe(I valor)
      : Importe(core::Decimal(static_cast<std::int64_t>(valor))) {}               // NOLINT
  Importe(std::string valor) : forma_(Forma::texto), texto_(std::move(valor)) {}  // NOLINT
  Importe(std::string_view valor) : Importe(std::string(valor)) {}                // NOLINT
  Importe(const char* valor) : Importe(std::string(valor)) {}                     // NOLINT

  Forma forma() const { return forma_; }
  const core::Decimal& decimal() const { return decimal_; }
  double real() const { return real_; }
  const std::string& texto() const { return texto_; }

 private:
  // Plain members rather than a variant: GCC 12 gives false
  // "maybe-uninitialized" warnings on variants holding a string.
  Forma forma_;
  core::Decimal decimal_;
  double real_ = 0;
  std::string texto_;
};

// Amount text: the value taken through its text form as an exact decimal
// (a double through its shortest round-trip text, so 123.1 is 123.1, not
// 123.09999…), written with exactly two decimals, a decimal point and no
// thousands separator; a half cent goes to the even cent. Text may have
// blanks around it. std::invalid_argument (a DecimalError, Spanish message)
// for text that is not a number, NaN and infinities; std::overflow_error
// beyond 38 digits.
std::string importe(const Importe& valor);

// Fingerprint input of an issue record.
struct RegistroAlta {
  std::string nif_emisor;
  std::string num_serie;  // full number: series and number
  core::Date fecha_expedicion;
  std::string tipo_factura;  // F1, F2, F3, R1 to R5
  Importe cuota_total{core::Decimal()};
  Importe importe_total{core::Decimal()};
  std::string huella_anterior;  // empty for the first record of a chain
  core::Instant gen_ts;         // written as Europe/Madrid wall-clock time with its offset

  // A copy with another previous fingerprint.
  RegistroAlta con_huella_anterior(std::string huella) const;
};

// Fingerprint input of a cancellation record.
struct RegistroAnulacion {
  std::string nif_emisor;
  std::string num_serie;
  core::Date fecha_expedicion;
  std::string huella_anterior;
  core::Instant gen_ts;
};

// `instant` in Europe/Madrid, ISO 8601 to whole seconds with its UTC offset:
// "2026-01-31T19:20:30+01:00". The fraction of a second is dropped.
std::string fecha_hora_huso(core::Instant instant);

// IDEmisorFactura=…&NumSerieFactura=…&FechaExpedicionFactura=dd-mm-yyyy&
// TipoFactura=…&CuotaTotal=…&ImporteTotal=…&Huella=…&FechaHoraHusoGenRegistro=…
// Texts are trimmed; the Huella key is present even when empty.
std::string build_cadena_alta(const RegistroAlta& r);
// IDEmisorFacturaAnulada=…&NumSerieFacturaAnulada=…&
// FechaExpedicionFacturaAnulada=dd-mm-yyyy&Huella=…&FechaHoraHusoGenRegistro=…
std::string build_cadena_anulacion(const RegistroAnulacion& r);

// SHA-256 of the UTF-8 bytes, as 64 upper-case hexadecimal characters.
std::string sha256_hex(std::string_view cadena);

std::string huella_alta(const RegistroAlta& r);
std::string huella_anulacion(const RegistroAnulacion& r);

}  // namespace vel::verifactu::domain
