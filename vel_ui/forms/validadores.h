#pragma once
// Free-standing validators of the staff and portal forms: vehicle
// identification number and Spanish tax identifier (NIF, NIE, CIF). They
// never throw: each returns the normalised text together with the Spanish
// message of the fault, or no message, and the caller decides what to do.
#include <optional>
#include <string>
#include <string_view>

namespace vel::ui {

// The NIF letter of a number is this table at (number modulo 23).
inline constexpr std::string_view LETRAS_NIF = "TRWAGMYFPDXBNJZSQVHLCKE";
// CIF entity letters whose control character must be a digit, must be a
// letter, or may be either.
inline constexpr std::string_view CIF_CONTROL_DIGITO = "ABEH";
inline constexpr std::string_view CIF_CONTROL_LETRA = "KLMNPQRSW";
inline constexpr std::string_view CIF_CONTROL_AMBOS = "CDFGJUV";
// The CIF control letter is this table at the control digit.
inline constexpr std::string_view LETRAS_CONTROL_CIF = "JABCDEFGHI";

inline constexpr std::string_view MSG_VIN =
    "El VIN debe tener exactamente 17 caracteres alfanuméricos sin las letras I, O ni Q.";
inline constexpr std::string_view MSG_NIF_LETRA = "La letra del NIF no es correcta.";
inline constexpr std::string_view MSG_NIE_LETRA = "La letra del NIE no es correcta.";
inline constexpr std::string_view MSG_CIF_CONTROL = "El carácter de control del CIF no es correcto.";
inline constexpr std::string_view MSG_NIF_FORMA = "No parece un NIF, NIE o CIF español válido.";

// A normalised value and its fault, if any: `auto [valor, error] = validar_vin(x);`.
struct Validado {
  std::string valor;
  std::optional<std::string> error;
  bool operator==(const Validado&) const = default;
};

// Trimmed and upper-cased. Empty is valid (the number is optional); else
// exactly 17 characters of A-H, J-N, P, R-Z and 0-9. No check-digit test.
Validado validar_vin(std::string_view texto);

// Trimmed, upper-cased, every blank and hyphen removed; empty is valid (the
// caller decides whether the field is required). Then a NIF (eight digits
// and the table letter), a NIE (X, Y or Z for 0, 1 or 2, seven digits and the
// letter) or a CIF (entity letter, seven digits and the control digit or
// letter its entity demands); any other shape is refused.
Validado validar_nif(std::string_view texto);

}  // namespace vel::ui
