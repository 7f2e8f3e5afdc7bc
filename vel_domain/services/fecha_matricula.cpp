/*
 * Turns a plate into a month by straight-line interpolation between known plates. The plate is
 * normalised, its letters and digits become one running index, and the pair of anchors around that
 * index gives a month count from January 2000, which is rounded and split back into year and
 * month. Anything that fails a step gives none, and the text form then comes out empty.
 */
#include "vel_domain/services/fecha_matricula.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "vel_core/text.h"

namespace vel::domain::services {

namespace {

// The consonants of the series: no vowels, no Ñ, no Q.
constexpr std::string_view kLetras = "BCDFGHJKLMNPRSTVWXYZ";

// Entries must rise in both letters and month, since the estimate scans them in order and divides
// by the index distance between neighbours.
struct Ancla {
  std::string_view letras;
  int anio;
  int mes;
};

// The first letter triplet of each period (plate 0000 of it).
constexpr std::array<Ancla, 27> kAnclas{{
    {"BBB", 2000, 9}, {"BSL", 2002, 1}, {"CDV", 2003, 1}, {"CRV", 2004, 1}, {"DFZ", 2005, 1}, {"DVW", 2006, 1},
    {"FKY", 2007, 1}, {"FZR", 2008, 1}, {"GKS", 2009, 1}, {"GTC", 2010, 1}, {"HBP", 2011, 1}, {"HJC", 2012, 1},
    {"HNT", 2013, 1}, {"HVN", 2014, 1}, {"JCK", 2015, 1}, {"JLN", 2016, 1}, {"JWN", 2017, 1}, {"KHF", 2018, 1},
    {"KTH", 2019, 1}, {"LFH", 2020, 1}, {"LMK", 2021, 1}, {"LWD", 2022, 1}, {"MDR", 2023, 1}, {"MNC", 2024, 1},
    {"MYC", 2025, 1}, {"NKF", 2026, 1}, {"NPH", 2026, 6},
}};

// Letter ordinal × 10000 + number; none when a letter is outside the series.
std::optional<std::int64_t> indice(std::string_view letras, int numero) {
  std::int64_t ordinal = 0;
  for (char c : letras) {
    const auto pos = kLetras.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    // Base 20, first letter heaviest: BSL is 0, 13, 8, so 13 * 20 + 8 = 268, and plate 0000 of it
    // has index 2680000.
    ordinal = ordinal * 20 + static_cast<std::int64_t>(pos);
  }
  return ordinal * 10000 + numero;
}

int meses(int anio, int mes) { return (anio - 2000) * 12 + (mes - 1); }

// Nearest whole number, a tie going to the even one.
std::int64_t redondear_par(double x) {
  // 2.5 gives 2 and 3.5 gives 4, where std::round would give 3 and 4.
  const double suelo = std::floor(x);
  const double resto = x - suelo;
  auto n = static_cast<std::int64_t>(suelo);
  if (resto > 0.5 || (resto == 0.5 && n % 2 != 0)) ++n;
  return n;
}

bool es_blanco(std::string_view cp) { return core::text::strip(cp).empty(); }

}  // namespace

namespace fecha_matricula {

std::string normalizar(std::string_view matricula) {
  const std::string mayus = core::text::upper(matricula);  // valid UTF-8 from here on
  std::string out;
  for (std::size_t i = 0; i < mayus.size();) {
    const auto lead = static_cast<unsigned char>(mayus[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view cp = std::string_view(mayus).substr(i, n);
    if (cp != "-" && !es_blanco(cp)) out.append(cp);
    i += n;
  }
  return out;
}

}  // namespace fecha_matricula

std::optional<std::pair<int, int>> estimar_fecha_matriculacion(std::string_view matricula) {
  const std::string m = fecha_matricula::normalizar(matricula);
  // Counts bytes, not characters; a multi-byte letter that still adds up to seven fails the digit
  // or letter test below.
  if (m.size() != 7) return std::nullopt;
  int numero = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (m[i] < '0' || m[i] > '9') return std::nullopt;
    numero = numero * 10 + (m[i] - '0');
  }
  const auto idx = indice(std::string_view(m).substr(4), numero);
  if (!idx) return std::nullopt;

  const auto punto = [](const Ancla& a) {
    return std::pair<double, double>(static_cast<double>(*indice(a.letras, 0)), meses(a.anio, a.mes));
  };
  const auto x = static_cast<double>(*idx);
  double estimado = 0;
  bool hallado = false;
  for (std::size_t i = 0; i + 1 < kAnclas.size() && !hallado; ++i) {
    const auto [ia, ma] = punto(kAnclas[i]);
    const auto [ib, mb] = punto(kAnclas[i + 1]);
    if (x <= ib) {
      // 0000BHB has index 1000000, between BBB (0, month 8) and BSL (2680000, month 24): 8 + 0.373
      // * 16 = 13.97, rounded to 14, which is March 2001.
      estimado = ma + (x - ia) / (ib - ia) * (mb - ma);
      hallado = true;
    }
  }
  if (!hallado) {  // past the last anchor: the last period's pace goes on
    const auto [ip, mp] = punto(kAnclas[kAnclas.size() - 2]);
    const auto [iu, mu] = punto(kAnclas.back());
    // The last two anchors lie 820000 plates and 5 months apart, so a plate 820000 past NPH lands
    // on 317 + 5 = 322, November 2026.
    estimado = mu + (x - iu) / (iu - ip) * (mu - mp);
  }
  const std::int64_t cuenta = redondear_par(estimado);
  return std::pair<int, int>(static_cast<int>(2000 + cuenta / 12), static_cast<int>(cuenta % 12 + 1));
}

std::string fecha_estimada_str(std::string_view matricula) {
  const auto f = estimar_fecha_matriculacion(matricula);
  if (!f) return {};
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%02d/%d", f->second, f->first);
  return buf;
}

}  // namespace vel::domain::services
