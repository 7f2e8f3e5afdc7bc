// The identity validators and the plate normal form: valid and invalid
// NIF, NIE and CIF with digit and letter controls, VIN shapes, plates of the
// old and the current series.
#include "vel_ui/forms/validadores.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vel_ui/matricula.h"

namespace validadores {
namespace {

using vel::ui::Validado;
using vel::ui::validar_nif;
using vel::ui::validar_vin;

const std::string kVin = "El VIN debe tener exactamente 17 caracteres alfanuméricos sin las letras I, O ni Q.";
const std::string kNif = "La letra del NIF no es correcta.";
const std::string kNie = "La letra del NIE no es correcta.";
const std::string kCif = "El carácter de control del CIF no es correcto.";
const std::string kForma = "No parece un NIF, NIE o CIF español válido.";

struct Caso {
  std::string entrada;
  std::string valor;
  std::optional<std::string> error;
};

TEST(ValidarVin, TrimsUpperCasesAndChecksTheShapeOnly) {
  const Caso casos[] = {
      {"", "", std::nullopt},
      {"   ", "", std::nullopt},
      {"  wvwzzz1kz8w000001 ", "WVWZZZ1KZ8W000001", std::nullopt},
      // No check digit: a ninth character that a check-digit rule would refuse is accepted.
      {"1HGCM82633A004353", "1HGCM82633A004353", std::nullopt},
      {"WVWZZZ1KZ8W00O001", "WVWZZZ1KZ8W00O001", kVin},    // O
      {"WVWZZZ1KZ8W00I001", "WVWZZZ1KZ8W00I001", kVin},    // I
      {"WVWZZZ1KZ8W00Q001", "WVWZZZ1KZ8W00Q001", kVin},    // Q
      {"WVWZZZ1KZ8W00001", "WVWZZZ1KZ8W00001", kVin},      // 16
      {"WVWZZZ1KZ8W0000012", "WVWZZZ1KZ8W0000012", kVin},  // 18
      {"WVWZZZ1KZ8W-00001", "WVWZZZ1KZ8W-00001", kVin},    // not alphanumeric
      {"WVWZZZ1KZ8W 00001", "WVWZZZ1KZ8W 00001", kVin},    // inner blank stays and is refused
  };
  for (const Caso& c : casos) EXPECT_EQ(validar_vin(c.entrada), (Validado{c.valor, c.error})) << c.entrada;
}

TEST(ValidarNif, NifAndNieLettersFollowTheTable) {
  const Caso casos[] = {
      {"", "", std::nullopt},
      {"12345678Z", "12345678Z", std::nullopt},  // 12345678 mod 23 = 14 -> Z
      {" 12345678 z ", "12345678Z", std::nullopt},
      {"00000000T", "00000000T", std::nullopt},  // remainder 0 -> T
      {"12345678A", "12345678A", kNif},
      {"X1234567L", "X1234567L", std::nullopt},  // 01234567 mod 23 = 19 -> L
      {"x-1234567-l", "X1234567L", std::nullopt},
      {"Y1234567X", "Y1234567X", std::nullopt},  // 11234567 -> X
      {"Z1234567R", "Z1234567R", std::nullopt},  // 21234567 -> R
      {"X1234567A", "X1234567A", kNie},
      {"Z-1234567-L", "Z1234567L", kNie},
  };
  for (const Caso& c : casos) EXPECT_EQ(validar_nif(c.entrada), (Validado{c.valor, c.error})) << c.entrada;
}

TEST(ValidarNif, CifControlDependsOnTheEntityLetter) {
  // Digits 1234567: control digit 4, control letter "JABCDEFGHI"[4] = D.
  // Digits 0000000: control digit 0, control letter J.
  const Caso casos[] = {
      {"B12345674", "B12345674", std::nullopt},  // digit required
      {"b-1234567-4", "B12345674", std::nullopt}, {"A12345674", "A12345674", std::nullopt},
      {"A1234567D", "A1234567D", kCif},  // the right letter where a digit is required
      {"H1234567D", "H1234567D", kCif},           {"B12345675", "B12345675", kCif},
      {"A00000000", "A00000000", std::nullopt},   {"P1234567D", "P1234567D", std::nullopt},  // letter required
      {"P12345674", "P12345674", kCif},  // the right digit where a letter is required
      {"S0000000J", "S0000000J", std::nullopt},   {"W1234567C", "W1234567C", kCif},
      {"C12345674", "C12345674", std::nullopt},  // either
      {"C1234567D", "C1234567D", std::nullopt},   {"V00000000", "V00000000", std::nullopt},
      {"V0000000J", "V0000000J", std::nullopt},   {"G12345675", "G12345675", kCif},
      {"G1234567E", "G1234567E", kCif},
  };
  for (const Caso& c : casos) EXPECT_EQ(validar_nif(c.entrada), (Validado{c.valor, c.error})) << c.entrada;
}

TEST(ValidarNif, OtherShapesAreNotSpanishIdentifiers) {
  const Caso casos[] = {
      {"12345", "12345", kForma},
      {"1234567Z", "1234567Z", kForma},    // seven digits
      {"123456789", "123456789", kForma},  // nine digits
      {"B1234567Z", "B1234567Z", kForma},  // control outside 0-9 and A-J
      {"I12345674", "I12345674", kForma},  // not an entity letter
      {"X12345678", "X12345678", kForma},  // NIE without its letter
      {"ES12345678Z", "ES12345678Z", kForma},
      {"12345678Ñ", "12345678Ñ", kForma},
  };
  for (const Caso& c : casos) EXPECT_EQ(validar_nif(c.entrada), (Validado{c.valor, c.error})) << c.entrada;
}

TEST(Matricula, NormalisedToUpperCaseWithoutBlanksOrHyphens) {
  const std::pair<std::string, std::string> casos[] = {
      {"1234-bcd", "1234BCD"},
      {" 12-34 bcd ", "1234BCD"},
      {"1234BCD", "1234BCD"},
      {"m-1234-az", "M1234AZ"},
      {"B 5678 XY", "B5678XY"},
      {"", ""},
      {" - ", ""},
  };
  for (const auto& [entrada, esperada] : casos) EXPECT_EQ(vel::ui::matricula::normaliza(entrada), esperada) << entrada;
}

}  // namespace
}  // namespace validadores
