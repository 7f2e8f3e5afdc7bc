/*
 * Checks vehicle numbers and Spanish tax identifiers typed into forms. Each validator normalises
 * the text first and returns that form even when it reports a fault, so a form can show the value
 * back. The tax check tries the NIF, NIE and CIF shapes in turn; a matching shape settles the
 * answer, and its control character picks between success and a specific message.
 */
#include "vel_ui/forms/validadores.h"

#include <algorithm>

#include "vel_core/text.h"
#include "vel_domain/services/fecha_matricula.h"

namespace vel::ui {

namespace {

bool digito(char c) { return c >= '0' && c <= '9'; }

// True for an empty view too, so callers must fix the length first, as the slices below do.
bool digitos(std::string_view s) { return std::all_of(s.begin(), s.end(), digito); }

bool contiene(std::string_view tabla, char c) { return tabla.find(c) != std::string_view::npos; }

// The letter the NIF table gives to an eight-digit number.
char letra_nif(std::string_view ocho_digitos) {
  long numero = 0;
  for (char c : ocho_digitos) numero = numero * 10 + (c - '0');
  return LETRAS_NIF[static_cast<std::size_t>(numero % 23)];
}

// Control digit of the seven digits of a CIF.
int digito_control_cif(std::string_view siete) {
  // For 1234567 the odd positions give 2 + 6 + 1 + 5 and the even ones 2 + 4 + 6, total 26, so the
  // digit is 4. The last modulo turns 10 into 0.
  int total = 0;
  for (std::size_t i = 0; i < siete.size(); ++i) {
    const int d = siete[i] - '0';
    if (i % 2 == 1) {
      total += d;  // positions 2, 4 and 6
    } else {
      const int doble = 2 * d;  // positions 1, 3, 5 and 7
      total += doble > 9 ? doble - 9 : doble;
    }
  }
  return (10 - total % 10) % 10;
}

}  // namespace

Validado validar_vin(std::string_view texto) {
  std::string vin = core::text::upper(core::text::strip(texto));
  if (vin.empty()) return {"", std::nullopt};
  const bool valido = vin.size() == 17 && std::all_of(vin.begin(), vin.end(), [](char c) {
                        return digito(c) || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'O' && c != 'Q');
                      });
  if (valido) return {std::move(vin), std::nullopt};
  return {std::move(vin), std::string(MSG_VIN)};
}

Validado validar_nif(std::string_view texto) {
  // Upper case without blanks or hyphens: the same normal form as a plate's.
  std::string v = domain::services::fecha_matricula::normalizar(core::text::strip(texto));
  if (v.empty()) return {"", std::nullopt};
  // Both helpers copy v, because s still points into it and moving it would break the later tests.
  const auto con = [&](std::string_view error) { return Validado{v, std::string(error)}; };
  const auto sin = [&]() { return Validado{v, std::nullopt}; };
  const std::string_view s = v;

  if (s.size() == 9 && digitos(s.substr(0, 8)) && s[8] >= 'A' && s[8] <= 'Z')
    return letra_nif(s.substr(0, 8)) == s[8] ? sin() : con(MSG_NIF_LETRA);

  if (s.size() == 9 && contiene("XYZ", s[0]) && digitos(s.substr(1, 7)) && s[8] >= 'A' && s[8] <= 'Z') {
    // Y1234567 is looked up as 11234567, whose remainder modulo 23 is 10, letter X.
    const std::string numero = std::string(1, static_cast<char>('0' + (s[0] - 'X'))) + std::string(s.substr(1, 7));
    return letra_nif(numero) == s[8] ? sin() : con(MSG_NIE_LETRA);
  }

  const bool entidad = s.size() == 9 && (contiene(CIF_CONTROL_DIGITO, s[0]) || contiene(CIF_CONTROL_LETRA, s[0]) ||
                                         contiene(CIF_CONTROL_AMBOS, s[0]));
  if (entidad && digitos(s.substr(1, 7)) && (digito(s[8]) || (s[8] >= 'A' && s[8] <= 'J'))) {
    // A control of 4 accepts "4" or "D", depending on the entity letter.
    const int control = digito_control_cif(s.substr(1, 7));
    const bool digito_ok = s[8] == static_cast<char>('0' + control);
    const bool letra_ok = s[8] == LETRAS_CONTROL_CIF[static_cast<std::size_t>(control)];
    bool ok = false;
    if (contiene(CIF_CONTROL_DIGITO, s[0])) {
      ok = digito_ok;
    } else if (contiene(CIF_CONTROL_LETRA, s[0])) {
      ok = letra_ok;
    } else {
      ok = digito_ok || letra_ok;
    }
    return ok ? sin() : con(MSG_CIF_CONTROL);
  }

  return con(MSG_NIF_FORMA);
}

}  // namespace vel::ui
