/*
 * Builds accent-blind LIKE conditions and the folding they rest on. The needle is folded here,
 * once, by upper_sin_acentos(), while the column is folded inside the database by a function of
 * the engine. Both sides draw on the same two tables, so they have to change together or matches
 * are lost.
 */
#include "vel_core/db/sin_acentos.h"

#include <utf8proc.h>

#include <vector>

#include "vel_core/text.h"

namespace vel::core::db {

namespace {

// Decoding gives each accented letter one index, though it takes two bytes in UTF-8.
std::vector<utf8proc_int32_t> puntos(std::string_view s) {
  std::vector<utf8proc_int32_t> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto resto = static_cast<utf8proc_ssize_t>(s.size());
  while (resto > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, resto, &cp);
    if (n <= 0) break;
    out.push_back(cp);
    p += n;
    resto -= n;
  }
  return out;
}

}  // namespace

std::string upper_sin_acentos(std::string_view s) {
  static const std::vector<utf8proc_int32_t> acentos = puntos(ACENTOS_MAYUSCULAS);
  const std::string mayusculas = text::upper(s);
  std::string out;
  out.reserve(mayusculas.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(mayusculas.data());
  auto resto = static_cast<utf8proc_ssize_t>(mayusculas.size());
  while (resto > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, resto, &cp);
    if (n <= 0) {  // a byte that is not UTF-8 stays as it is
      out += static_cast<char>(*p);
      ++p;
      --resto;
      continue;
    }
    std::size_t i = 0;
    while (i < acentos.size() && acentos[i] != cp) ++i;
    if (i < acentos.size()) {
      // É is entry 6 of the table, and SIN_ACENTOS[6] is E.
      out += SIN_ACENTOS[i];
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }
    p += n;
    resto -= n;
  }
  return out;
}

// column_sql goes into the SQL unchanged, so it must be an expression and not user input; the
// needle travels as a bound value.
Predicate contains_sin_acentos(const Dialect& dialect, std::string_view column_sql, std::string_view needle) {
  Value patron(like_contains_pattern(upper_sin_acentos(needle)));
  if (dialect.engine() == Engine::sqlite)
    return {"vel_upper_sin_acentos(" + std::string(column_sql) + ") LIKE ? ESCAPE '\\'", std::move(patron)};
  return {"translate(UPPER(CAST(" + std::string(column_sql) + " AS TEXT)), '" + std::string(ACENTOS_MAYUSCULAS) +
              "', '" + std::string(SIN_ACENTOS) + "') LIKE ? ESCAPE '\\'",
          std::move(patron)};
}

}  // namespace vel::core::db
