/*
 * Turns the text of one imported cell into a typed value, or throws ErrorCoercion with a Spanish
 * message quoting the cell. The entry point at the end strips the text, settles blank cells and
 * hands the rest to one converter per field type. The converters keep no state between calls and
 * read numbers and dates in Spanish style, with a decimal comma and the day first, besides
 * year-first dates.
 */
#include "vel_domain/importexport/coercion.h"

#include <charconv>
#include <optional>
#include <vector>

#include "vel_core/text.h"
#include "vel_domain/importexport/esquema.h"

namespace vel::domain::importexport {

namespace {

std::string citado(std::string_view valor) { return "«" + std::string(valor) + "»"; }

// Removes every occurrence of each of `quitar`.
std::string quitar_todos(std::string s, const std::vector<std::string_view>& quitar) {
  for (auto q : quitar) {
    // The search resumes at the erased position, so adjacent repeats go too. Entries must not be
    // empty, since an empty one would match forever.
    for (auto pos = s.find(q); pos != std::string::npos; pos = s.find(q, pos)) s.erase(pos, q.size());
  }
  return s;
}

// Blanks that may separate thousands or stand around a symbol: the space,
// the tab, the no-break space and the narrow no-break space.
const std::vector<std::string_view> kBlancos{" ", "\t", "\xC2\xA0", "\xE2\x80\xAF"};

ValorCelda a_entero(const std::string& valor) {
  auto limpio = quitar_todos(valor, kBlancos);
  // Dots count as thousands separators here and the part after a comma is dropped without
  // rounding: "1.234,56" gives 1234.
  limpio = quitar_todos(limpio, {"."});
  if (auto coma = limpio.find(','); coma != std::string::npos) limpio.resize(coma);
  // An optional sign, then decimal digits only.
  std::string_view digitos = limpio;
  const bool negativo = !digitos.empty() && digitos.front() == '-';
  if (!digitos.empty() && (digitos.front() == '+' || negativo)) digitos.remove_prefix(1);
  bool valido = !digitos.empty();
  for (char c : digitos) valido = valido && c >= '0' && c <= '9';
  // std::from_chars accepts a minus but not a plus, so a negative number gets its sign back while
  // a plus stays removed.
  if (valido && negativo) digitos = std::string_view(limpio);
  std::int64_t n = 0;
  if (valido) {
    auto [ptr, ec] = std::from_chars(digitos.data(), digitos.data() + digitos.size(), n);
    // Digits alone are not enough: a number beyond 64 bits sets ec and is rejected like malformed
    // text.
    valido = ec == std::errc{} && ptr == digitos.data() + digitos.size();
  }
  if (!valido) throw ErrorCoercion(citado(valor) + " no es un número entero válido.");
  return n;
}

ValorCelda a_decimal(const std::string& valor) {
  auto limpio = quitar_todos(valor, kBlancos);
  limpio = quitar_todos(limpio, {"€", "%"});
  // Only a comma turns dots into thousands separators: "1.234,56 €" becomes "1234.56", while
  // "1.234" keeps its dot as the decimal point.
  if (limpio.find(',') != std::string::npos) {
    limpio = quitar_todos(limpio, {"."});
    for (auto& c : limpio) {
      if (c == ',') c = '.';
    }
  }
  auto d = core::Decimal::parse(limpio);
  if (!d) throw ErrorCoercion(citado(valor) + " no es un número decimal válido.");
  return *d;
}

// Parses `s` as three numbers separated by `sep`: day and month of one or
// two digits, the year of exactly four; `anio_primero` selects y-m-d order.
std::optional<core::Date> fecha_con_forma(std::string_view s, char sep, bool anio_primero) {
  std::vector<std::string_view> partes;
  std::size_t inicio = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    // The end of the text acts as a last separator, so the final part is stored as well.
    if (i == s.size() || s[i] == sep) {
      partes.push_back(s.substr(inicio, i - inicio));
      inicio = i + 1;
    }
  }
  if (partes.size() != 3) return std::nullopt;
  // The length limit of four digits at most also keeps the sum within an int.
  auto numero = [](std::string_view p, std::size_t min, std::size_t max) -> std::optional<int> {
    if (p.size() < min || p.size() > max) return std::nullopt;
    int n = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  auto anio = numero(anio_primero ? partes[0] : partes[2], 4, 4);
  auto mes = numero(partes[1], 1, 2);
  auto dia = numero(anio_primero ? partes[2] : partes[0], 1, 2);
  if (!anio || !mes || !dia) return std::nullopt;
  return core::Date::from_ymd(*anio, *mes, *dia);
}

ValorCelda a_fecha(const std::string& valor) {
  std::string_view s = valor;
  // A time after the date is ignored: "2024-03-05 10:30" is read as "2024-03-05".
  if (auto blanco = s.find_first_of(" \t"); blanco != std::string_view::npos) s = s.substr(0, blanco);
  struct Forma {
    char sep;
    bool anio_primero;
  };
  // The four-digit year lets at most one form fit a text: "05-03-2024" fails year-first and is
  // then read as 5 March.
  static constexpr Forma kFormas[] = {{'-', true}, {'/', false}, {'-', false}, {'.', false}, {'/', true}};
  for (const auto& forma : kFormas) {
    if (auto f = fecha_con_forma(s, forma.sep, forma.anio_primero)) return *f;
  }
  throw ErrorCoercion(citado(valor) + " no es una fecha válida (usa dd/mm/aaaa o aaaa-mm-dd).");
}

ValorCelda a_booleano(const std::string& valor) {
  static const std::vector<std::string_view> kVerdadero{"sí", "si", "s", "1", "x", "y", "yes", "true", "verdadero"};
  static const std::vector<std::string_view> kFalso{"no", "n", "0", "false", "falso"};
  const auto minusculas = core::text::lower(valor);
  for (auto v : kVerdadero) {
    if (minusculas == v) return true;
  }
  for (auto v : kFalso) {
    if (minusculas == v) return false;
  }
  throw ErrorCoercion(citado(valor) + " no es un valor de sí/no válido.");
}

ValorCelda a_email(const std::string& valor) {
  const auto arroba = valor.find('@');
  if (arroba == std::string::npos || valor.find('.', arroba + 1) == std::string::npos) {
    throw ErrorCoercion(citado(valor) + " no parece un email válido.");
  }
  return valor;
}

}  // namespace

ValorCelda coercer(std::string_view valor, std::string_view tipo) {
  const std::string v = core::text::strip(valor);
  if (tipo == TipoCampo::entero || tipo == TipoCampo::decimal || tipo == TipoCampo::fecha ||
      tipo == TipoCampo::booleano) {
    // A blank cell of these four types yields monostate, not an error; a blank email or text cell
    // yields an empty string.
    if (v.empty()) return std::monostate{};
    if (tipo == TipoCampo::entero) return a_entero(v);
    if (tipo == TipoCampo::decimal) return a_decimal(v);
    if (tipo == TipoCampo::fecha) return a_fecha(v);
    return a_booleano(v);
  }
  if (tipo == TipoCampo::email && !v.empty()) return a_email(v);
  // Any type not named above is treated as text and returned stripped.
  return v;
}

}  // namespace vel::domain::importexport
