// The registration-date estimate from the plate's letters.
#include "vel_domain/services/fecha_matricula.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace {

using namespace vel::domain::services;

TEST(FechaMatricula, EstimatesFromTheAnchors) {
  struct Case {
    std::string plate;
    std::optional<std::pair<int, int>> expected;
    std::string text;
  };
  const Case cases[] = {
      {"0000BBB", std::pair{2000, 9}, "09/2000"},
      {"0000GTC", std::pair{2010, 1}, "01/2010"},
      {"3750BBL", std::pair{2000, 9}, "09/2000"},  // 8.5 months: the tie goes to the even count
      {"9999ZZZ", std::pair{2045, 8}, "08/2045"},  // past the last anchor
      {"5678 BCD", std::pair{2000, 10}, "10/2000"},
      {"0000NPH", std::pair{2026, 6}, "06/2026"},
      {" 0000-nkf ", std::pair{2026, 1}, "01/2026"},
      {"5678BAC", std::nullopt, ""},   // a vowel
      {"56789BCD", std::nullopt, ""},  // five digits
      {"M1234BC", std::nullopt, ""},   // an old provincial plate
      {"1234BCÑ", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimar_fecha_matriculacion(c.plate), c.expected) << c.plate;
    EXPECT_EQ(fecha_estimada_str(c.plate), c.text) << c.plate;
  }
}

TEST(FechaMatricula, NormalisesCaseBlanksAndHyphens) {
  EXPECT_EQ(fecha_matricula::normalizar(" 5428-gxs\t"), "5428GXS");
  EXPECT_EQ(fecha_matricula::normalizar("ab\xC2\xA0-ñ"), "ABÑ");  // a no-break space is a blank
}

}  // namespace
