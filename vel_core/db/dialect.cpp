/*
 * Turns engine-neutral requests into the SQL text and bound values that SQLite and PostgreSQL
 * expect, and turns what they return back into plain integers and text. Two stateless dialect
 * classes override the parts that differ, such as column types, row limits, locking and value
 * encodings, while quoting, upserts and index statements are built once in the base class.
 * Instants and times travel as microseconds, and decimals as integers in units of 10^-scale or as
 * plain text. Statements are written with `?`, and the placeholder scanner then adapts them to the
 * engine. Values that cannot be converted raise DataError; wrong arguments raise
 * std::invalid_argument.
 */
#include "vel_core/db/dialect.h"

#include <chrono>
#include <charconv>
#include <limits>
#include <stdexcept>

#include "vel_core/db/errors.h"

namespace vel::core::db {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Bytes from 0x80 up count as identifier characters, so UTF-8 letters do not end a name. The cast
// is needed because plain char may be signed, which would make those bytes negative.
bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Copies `sql` and counts the `?` placeholders outside literals, quoted
// identifiers and comments; for PostgreSQL each becomes `$n`.
Dialect::Rewritten scan_placeholders(std::string_view sql, bool postgres) {
  Dialect::Rewritten out;
  out.sql.reserve(sql.size() + 8);
  const std::size_t n = sql.size();
  std::size_t i = 0;
  // Copies the text from i up to end unchanged and moves i there. This is how whole literals and
  // comments are skipped without looking at any `?` inside them; end must not exceed n.
  auto copy_until = [&](std::size_t end) {
    out.sql.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < n) {
    const char c = sql[i];
    // Numbering follows the order of appearance, so values are bound left to right: "a = ? AND b =
    // ?" becomes "a = $1 AND b = $2" for PostgreSQL.
    if (c == '?') {
      ++out.placeholders;
      if (postgres) {
        out.sql += '$';
        out.sql += std::to_string(out.placeholders);
      } else {
        out.sql += '?';
      }
      ++i;
    } else if (c == '\'') {
      // A string literal; '' is an escaped quote. PostgreSQL's E'...' also
      // takes backslash escapes.
      const bool escapes = postgres && i > 0 && (sql[i - 1] == 'e' || sql[i - 1] == 'E') &&
                           (i < 2 || !is_ident_char(sql[i - 2]));
      std::size_t j = i + 1;
      while (j < n) {
        if (escapes && sql[j] == '\\') {
          // Skips the backslash and the character after it, so \' does not close the literal. With
          // a backslash as the last byte, j ends up at n + 1.
          j += 2;
        } else if (sql[j] == '\'') {
          if (j + 1 < n && sql[j + 1] == '\'') {
            j += 2;
          } else {
            ++j;
            break;
          }
        } else {
          ++j;
        }
      }
      // An unterminated literal is copied to the end of the text. The min is needed because a
      // trailing backslash can push j past n.
      copy_until(std::min(j, n));
    } else if (c == '"' || (!postgres && c == '`')) {
      // Quoted identifiers close on the same character that opened them, and a doubled one stays
      // inside. Backticks are treated as quotes for SQLite only.
      std::size_t j = i + 1;
      while (j < n) {
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      copy_until(std::min(j, n));
    } else if (!postgres && c == '[') {
      // SQLite also accepts [name], which has no escape for the closing bracket, so the first one
      // ends it. In PostgreSQL brackets are array subscripts, and a `?` inside them is still a
      // placeholder.
      const std::size_t close = sql.find(']', i + 1);
      copy_until(close == std::string_view::npos ? n : close + 1);
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      // Stops before the newline, which the next turn of the loop copies as an ordinary character.
      const std::size_t nl = sql.find('\n', i);
      copy_until(nl == std::string_view::npos ? n : nl);
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      // PostgreSQL nests block comments; SQLite does not.
      int depth = 1;
      std::size_t j = i + 2;
      while (j < n && depth > 0) {
        if (sql[j] == '*' && j + 1 < n && sql[j + 1] == '/') {
          --depth;
          j += 2;
        } else if (postgres && sql[j] == '/' && j + 1 < n && sql[j + 1] == '*') {
          ++depth;
          j += 2;
        } else {
          ++j;
        }
      }
      copy_until(j);
    } else if (postgres && c == '$' && (i == 0 || !is_ident_char(sql[i - 1]))) {
      // Dollar quoting: $tag$ ... $tag$ (a tag never starts with a digit, so
      // $1 is left as it is).
      std::size_t j = i + 1;
      while (j < n && is_ident_char(sql[j]) && !(j == i + 1 && is_digit(sql[j]))) ++j;
      if (j < n && sql[j] == '$') {
        // The tag includes both dollar signs, and may be just "$$". The same text must appear
        // again to close the string, so "$a$ ? $$ ? $a$" is copied as one piece with no
        // placeholders.
        const std::string_view tag = sql.substr(i, j - i + 1);
        const std::size_t close = sql.find(tag, j + 1);
        copy_until(close == std::string_view::npos ? n : close + tag.size());
      } else {
        // Only the dollar sign is copied here; what follows goes through the loop as usual. A
        // hand-written $1 is not counted, so mixing it with `?` would give two parameters the same
        // number.
        out.sql += c;
        ++i;
      }
    } else {
      out.sql += c;
      ++i;
    }
  }
  return out;
}

// An empty list gives an empty string, which would leave invalid "()" in a statement. The public
// builders that use this reject empty lists first.
std::string join_idents(const Dialect& d, const std::vector<std::string>& cols) {
  std::string out;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (i) out += ", ";
    out += d.quote_ident(cols[i]);
  }
  return out;
}

// Pads with zeros on the left and does not cut longer numbers: 7 at width 2 gives "07", 123 gives
// "123". Values must not be negative, since the zeros would come before the minus sign.
void append_padded(std::string& out, std::int64_t v, int width) {
  // The longest 64-bit integer takes 20 characters, so the conversion cannot run out of room and
  // its error code can be ignored.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  for (int pad = width - static_cast<int>(p - buf); pad > 0; --pad) out += '0';
  out.append(buf, p);
}

// Division in C++ rounds toward zero, while this rounds down: -1 / 10 gives 0, but floor_div(-1,
// 10) gives -1. Instants before 1970 need it to land on the right day. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// "YYYY-MM-DD HH:MM:SS.ffffff" for an instant in UTC; years 1 to 9999.
std::string format_instant(std::int64_t micros) {
  using namespace std::chrono;
  // Rounding the day down keeps in_day between 0 and one day minus a microsecond. For micros = -1,
  // day is -1 and in_day is 86,399,999,999, which prints as 1969-12-31 23:59:59.999999.
  const std::int64_t day = floor_div(micros, kMicrosPerDay);
  const std::int64_t in_day = micros - day * kMicrosPerDay;
  const year_month_day ymd{sys_days{days{day}}};
  const int y = static_cast<int>(ymd.year());
  if (y < 1 || y > 9999) throw DataError("Instante fuera del rango de años 1 a 9999");
  std::string out;
  out.reserve(32);
  append_padded(out, y, 4);
  out += '-';
  append_padded(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  append_padded(out, static_cast<unsigned>(ymd.day()), 2);
  out += ' ';
  // The divisors are the microseconds in an hour and in a minute. An in_day of 45,296,000,007
  // gives 12, 34, 56 and 000007.
  append_padded(out, in_day / 3'600'000'000, 2);
  out += ':';
  append_padded(out, in_day / 60'000'000 % 60, 2);
  out += ':';
  append_padded(out, in_day / kMicrosPerSecond % 60, 2);
  out += '.';
  append_padded(out, in_day % kMicrosPerSecond, 6);
  return out;
}

// Accepts 0 up to one microsecond before midnight, so 24:00:00 is refused. The fraction is printed
// with six digits even when zero, which gives all times the same length and makes their text sort
// in time order.
std::string format_time(std::int64_t micros) {
  if (micros < 0 || micros >= kMicrosPerDay) throw DataError("Hora fuera del rango de un día");
  std::string out;
  out.reserve(16);
  append_padded(out, micros / 3'600'000'000, 2);
  out += ':';
  append_padded(out, micros / 60'000'000 % 60, 2);
  out += ':';
  append_padded(out, micros / kMicrosPerSecond % 60, 2);
  out += '.';
  append_padded(out, micros % kMicrosPerSecond, 6);
  return out;
}

// A fixed number of digits at text[pos]; advances pos.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  // pos and out change only on success. The callers ask for two or four digits, so the sum stays
  // far within int.
  if (pos + count > text.size()) return false;
  int v = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const char c = text[pos + k];
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += count;
  return true;
}

// "HH:MM:SS" with an optional fraction of 1 to 6 digits, at text[pos].
bool read_time(std::string_view text, std::size_t& pos, std::int64_t& micros) {
  int h, m, s;
  // The order of the tests matters: each bounds check must come before the read that advances pos.
  // After a failure pos may have moved part of the way, so the callers give up instead of retrying
  // from it.
  if (!read_digits(text, pos, 2, h) || pos >= text.size() || text[pos++] != ':' ||
      !read_digits(text, pos, 2, m) || pos >= text.size() || text[pos++] != ':' ||
      !read_digits(text, pos, 2, s))
    return false;
  // Hour 24 and leap second 60 are refused, so the result is less than one day.
  if (h > 23 || m > 59 || s > 59) return false;
  std::int64_t frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && is_digit(text[pos])) {
      // A seventh decimal is refused instead of rounded, so no precision is lost silently.
      if (++digits > 6) return false;
      frac = frac * 10 + (text[pos++] - '0');
    }
    if (digits == 0) return false;
    // Scales a short fraction up to microseconds: ".5" is read as 5 with one digit and becomes
    // 500000.
    for (; digits < 6; ++digits) frac *= 10;
  }
  micros = (static_cast<std::int64_t>(h) * 3600 + m * 60 + s) * kMicrosPerSecond + frac;
  return true;
}

// Returns a reference to the text reached through the value, so it must not be used after the
// value is gone. `what` is the Spanish noun phrase that goes into the error message.
const std::string& text_of(const Value& v, std::string_view what) {
  if (const std::string* t = v.text_if()) return *t;
  throw DataError("Se esperaba " + std::string(what) + " en texto y el valor es de tipo " +
                  std::string(kind_name(v.kind())));
}

std::int64_t parse_time_text(const std::string& text) {
  std::size_t pos = 0;
  std::int64_t micros = 0;
  // The whole text must be consumed, so a time with an offset, such as "10:00:00+02", is refused.
  if (!read_time(text, pos, micros) || pos != text.size()) throw DataError("Hora no válida: \"" + text + "\"");
  return micros;
}

// PostgreSQL timestamptz output: "YYYY-MM-DD HH:MM:SS[.f]+HH[:MM[:SS]]".
std::int64_t parse_instant_text(const std::string& text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int y, mo, d;
  std::int64_t t = 0;
  // It throws every time; the return type is there only so that callers can write `return bad()`.
  auto bad = [&]() -> std::int64_t { throw DataError("Instante no válido: \"" + text + "\""); };
  if (!read_digits(text, pos, 4, y) || pos >= text.size() || text[pos++] != '-' ||
      !read_digits(text, pos, 2, mo) || pos >= text.size() || text[pos++] != '-' ||
      !read_digits(text, pos, 2, d) || pos >= text.size() || (text[pos] != ' ' && text[pos] != 'T'))
    return bad();
  ++pos;
  if (!read_time(text, pos, t)) return bad();
  // Text without an offset is taken as UTC. When there is one, it must begin with a sign, so a
  // trailing "Z" is refused.
  std::int64_t offset = 0;
  if (pos < text.size()) {
    const char sign = text[pos++];
    if (sign != '+' && sign != '-') return bad();
    int oh = 0, om = 0, os = 0;
    if (!read_digits(text, pos, 2, oh)) return bad();
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!read_digits(text, pos, 2, om)) return bad();
      if (pos < text.size() && text[pos] == ':') {
        ++pos;
        if (!read_digits(text, pos, 2, os)) return bad();
      }
    }
    if (pos != text.size()) return bad();
    // The sign applies to hours, minutes and seconds together: "-03:30" is minus 12,600 seconds.
    offset = (static_cast<std::int64_t>(oh) * 3600 + om * 60 + os) * kMicrosPerSecond;
    if (sign == '-') offset = -offset;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as 30 February but accepts year 0, hence the separate test for the
  // year.
  if (!ymd.ok() || y < 1) return bad();
  const std::int64_t days_since = sys_days{ymd}.time_since_epoch().count();
  // Subtracting the offset takes local time to UTC: "1970-01-01 02:00:00+02" gives 7,200,000,000 -
  // 7,200,000,000 = 0.
  return days_since * kMicrosPerDay + t - offset;
}

// The scale must have passed check_scale first: 10^18 is the largest power of ten that fits in 64
// signed bits.
std::int64_t pow10(int scale) {
  std::int64_t p = 1;
  for (int i = 0; i < scale; ++i) p *= 10;
  return p;
}

void check_scale(int scale) {
  if (scale < 0 || scale > 18) throw std::invalid_argument("Escala decimal fuera de 0..18");
}

// Plain decimal text ("-12.30", "+4", ".5" is refused) as units of
// 10^-scale; DataError when it is not a number, has non-zero digits beyond
// the scale or does not fit 64 bits.
std::int64_t parse_scaled(std::string_view text, int scale) {
  check_scale(scale);
  // Throws, so the calls below that do not use `return` still stop the parse.
  auto bad = [&](const char* why) -> std::int64_t {
    throw DataError(std::string(why) + ": \"" + std::string(text) + "\"");
  };
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  const std::size_t int_start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  if (pos == int_start) return bad("Número decimal no válido");
  std::string_view int_part = text.substr(int_start, pos - int_start);
  std::string_view frac_part;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t frac_start = ++pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    frac_part = text.substr(frac_start, pos - frac_start);
    if (frac_part.empty()) return bad("Número decimal no válido");
  }
  if (pos != text.size()) return bad("Número decimal no válido");
  // Accumulate as a negative number so the minimum of int64 fits too.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t acc = 0;
  auto push = [&](char digit) {
    const int dv = digit - '0';
    // Tests before multiplying, since signed overflow is undefined. With acc at
    // -922337203685477580, digit 8 reaches the minimum exactly and is accepted, while 9 makes the
    // limit -922337203685477579 and is refused.
    if (acc < (kMin + dv) / 10) bad("Número decimal fuera de rango");
    acc = acc * 10 - dv;
  };
  for (char c : int_part) push(c);
  // Takes exactly `scale` decimals, filling with zeros: "-12.3" at scale 2 pushes 1, 2, 3, 0 and
  // gives -1230.
  for (int k = 0; k < scale; ++k) push(k < static_cast<int>(frac_part.size()) ? frac_part[k] : '0');
  // Extra decimals are accepted only when they are zeros: at scale 2, "1.500" gives 150 and
  // "1.505" is refused.
  for (std::size_t k = scale; k < frac_part.size(); ++k)
    if (frac_part[k] != '0') bad("Número decimal con más decimales de los que admite la columna");
  if (negative) return acc;
  // The minimum has no positive counterpart in 64 bits, so negating it would overflow.
  if (acc == kMin) return bad("Número decimal fuera de rango");
  return -acc;
}

// Plain decimal text of any length with exactly `scale` decimals, for
// NUMERIC values that need not fit 64 bits. Same refusals as parse_scaled
// except the range.
std::string normalize_decimal_text(std::string_view text, int scale) {
  check_scale(scale);
  auto bad = [&](const char* why) -> std::string {
    throw DataError(std::string(why) + ": \"" + std::string(text) + "\"");
  };
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  const std::size_t int_start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  if (pos == int_start) return bad("Número decimal no válido");
  std::string_view int_part = text.substr(int_start, pos - int_start);
  std::string_view frac_part;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t frac_start = ++pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    frac_part = text.substr(frac_start, pos - frac_start);
    if (frac_part.empty()) return bad("Número decimal no válido");
  }
  if (pos != text.size()) return bad("Número decimal no válido");
  for (std::size_t k = scale; k < frac_part.size(); ++k)
    if (frac_part[k] != '0') return bad("Número decimal con más decimales de los que admite la columna");
  while (int_part.size() > 1 && int_part.front() == '0') int_part.remove_prefix(1);
  // Cutting to the scale loses nothing, because the digits beyond it have just been checked to be
  // zeros. The padding that follows then brings the fraction to exactly `scale` digits.
  std::string frac(frac_part.substr(0, std::min<std::size_t>(frac_part.size(), scale)));
  frac.append(scale - frac.size(), '0');
  // Leading zeros are already gone, so comparing with "0" is enough. This drops the sign of a
  // negative zero: "-0.0" at scale 2 gives "0.00", while "-007.5" gives "-7.50".
  const bool zero = int_part == "0" && frac.find_first_not_of('0') == std::string::npos;
  std::string out;
  if (negative && !zero) out += '-';
  out += int_part;
  if (scale > 0) out += "." + frac;
  return out;
}

std::string format_scaled(std::int64_t scaled, int scale) {
  check_scale(scale);
  // Work on the magnitude as unsigned so the minimum of int64 is fine.
  const bool negative = scaled < 0;
  // Subtracting from zero in unsigned arithmetic wraps in a defined way, so the minimum gives
  // 2^63, where negating the signed value would overflow.
  std::uint64_t mag = negative ? std::uint64_t(0) - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, mag);
  (void)ec;
  std::string digits(buf, p);
  // Guarantees at least one digit before the point: 5 at scale 2 becomes "005" and then "0.05".
  if (static_cast<int>(digits.size()) <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
  std::string out;
  if (negative) out += '-';
  out.append(digits, 0, digits.size() - scale);
  if (scale > 0) {
    out += '.';
    out.append(digits, digits.size() - scale, scale);
  }
  return out;
}

// Stores instants as integer microseconds and decimals as scaled integers, which keeps both exact
// and lets SQLite compare and sort them as numbers. Times are stored as text.
class SqliteDialect final : public Dialect {
 public:
  Engine engine() const noexcept override { return Engine::sqlite; }
  std::string_view name() const noexcept override { return "sqlite"; }

  Rewritten rewrite_placeholders(std::string_view sql) const override { return scan_placeholders(sql, false); }

  std::string column_type(ColumnKind kind, const ColumnArgs& args) const override {
    switch (kind) {
      case ColumnKind::text:
        if (args.max_length <= 0) throw std::invalid_argument("Texto sin longitud máxima");
        return "varchar(" + std::to_string(args.max_length) + ")";
      case ColumnKind::long_text: return "TEXT";
      case ColumnKind::boolean: return "INTEGER";
      case ColumnKind::int16: return "INTEGER";
      case ColumnKind::int32: return "INTEGER";
      case ColumnKind::int64: return "INTEGER";
      // SQLite accepts AUTOINCREMENT only on a column declared exactly INTEGER PRIMARY KEY. It
      // also keeps the ids of deleted rows from being used again.
      case ColumnKind::auto_pk: return "INTEGER PRIMARY KEY AUTOINCREMENT";
      case ColumnKind::decimal:
        if (args.precision <= 0 || args.scale < 0 || args.scale > args.precision)
          throw std::invalid_argument("Decimal con precisión o escala no válidas");
        // The column holds the scaled integer, and 18 digits is the most that is sure to fit in 64
        // signed bits.
        if (args.precision > 18) throw std::invalid_argument("Decimal de más de 18 dígitos en SQLite");
        return "INTEGER";
      case ColumnKind::instant: return "INTEGER";
      case ColumnKind::date: return "TEXT";
      case ColumnKind::time: return "TEXT";
      case ColumnKind::uuid: return "char(36)";
      case ColumnKind::json: return "TEXT";
      case ColumnKind::blob: return "BLOB";
    }
    throw std::invalid_argument("Tipo de columna desconocido");
  }

  std::string limit_offset(std::optional<std::int64_t> limit, std::int64_t offset) const override {
    // A limit of zero is valid and differs from no limit. With no limit and an offset of 20 the
    // result is " LIMIT -1 OFFSET 20".
    if ((limit && *limit < 0) || offset < 0) throw std::invalid_argument("LIMIT u OFFSET negativos");
    if (!limit && offset == 0) return {};
    // SQLite needs a LIMIT before any OFFSET; -1 means no limit.
    std::string out = " LIMIT " + std::to_string(limit ? *limit : -1);
    if (offset > 0) out += " OFFSET " + std::to_string(offset);
    return out;
  }

  // SQLite has no FOR UPDATE. An empty clause lets callers append it whatever the engine.
  std::string_view for_update_clause() const noexcept override { return ""; }

  // vel_upper is not built into SQLite, so the connection must have it registered before this
  // runs. column_sql goes into the statement as it is and must be valid SQL, not user input; the
  // needle travels as a bound value.
  Predicate contains(std::string_view column_sql, std::string_view needle) const override {
    return {"vel_upper(" + std::string(column_sql) + ") LIKE vel_upper(?) ESCAPE '\\'",
            Value(like_contains_pattern(needle))};
  }

  std::string_view begin_sql(TxMode mode) const noexcept override {
    // IMMEDIATE takes the write lock at the start. A plain BEGIN would take it at the first write,
    // which can fail if another connection wrote after this one had read.
    return mode == TxMode::write ? "BEGIN IMMEDIATE" : "BEGIN";
  }

  Value instant_to_db(std::int64_t micros) const override { return Value(micros); }
  std::int64_t instant_from_db(const Value& v) const override {
    if (const std::int64_t* p = v.int_if()) return *p;
    throw DataError("Se esperaba un instante en microsegundos y el valor es de tipo " +
                    std::string(kind_name(v.kind())));
  }
  Value time_to_db(std::int64_t micros) const override { return Value(format_time(micros)); }
  std::int64_t time_from_db(const Value& v) const override { return parse_time_text(text_of(v, "una hora")); }

  // The scale is checked but not stored with the number: 12.30 at scale 2 is saved as 1230, so it
  // must be read back with the same scale.
  Value decimal_to_db(std::int64_t scaled, int scale) const override {
    check_scale(scale);
    return Value(scaled);
  }
  std::int64_t decimal_from_db(const Value& v, int scale) const override {
    check_scale(scale);
    // An integer is taken as already scaled. The PostgreSQL dialect differs here: it treats an
    // integer as whole units and multiplies it.
    if (const std::int64_t* p = v.int_if()) return *p;
    return parse_scaled(text_of(v, "un decimal"), scale);
  }
  Value decimal_text_to_db(std::string_view plain, int scale) const override {
    return Value(parse_scaled(plain, scale));
  }
  std::string decimal_text_from_db(const Value& v, int scale) const override {
    return format_scaled(decimal_from_db(v, scale), scale);
  }
};

// Uses the native column types and exchanges instants, times and decimals as text. NUMERIC values
// too large for 64 bits can pass through the decimal text methods.
class PostgresDialect final : public Dialect {
 public:
  Engine engine() const noexcept override { return Engine::postgresql; }
  std::string_view name() const noexcept override { return "postgresql"; }

  Rewritten rewrite_placeholders(std::string_view sql) const override { return scan_placeholders(sql, true); }

  std::string column_type(ColumnKind kind, const ColumnArgs& args) const override {
    switch (kind) {
      case ColumnKind::text:
        if (args.max_length <= 0) throw std::invalid_argument("Texto sin longitud máxima");
        return "varchar(" + std::to_string(args.max_length) + ")";
      case ColumnKind::long_text: return "TEXT";
      case ColumnKind::boolean: return "BOOLEAN";
      case ColumnKind::int16: return "SMALLINT";
      case ColumnKind::int32: return "INTEGER";
      case ColumnKind::int64: return "BIGINT";
      // BY DEFAULT lets an INSERT supply its own id, which ALWAYS would refuse. Such an id does
      // not advance the sequence.
      case ColumnKind::auto_pk: return "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY";
      case ColumnKind::decimal:
        if (args.precision <= 0 || args.scale < 0 || args.scale > args.precision)
          throw std::invalid_argument("Decimal con precisión o escala no válidas");
        return "NUMERIC(" + std::to_string(args.precision) + "," + std::to_string(args.scale) + ")";
      case ColumnKind::instant: return "TIMESTAMPTZ";
      case ColumnKind::date: return "DATE";
      case ColumnKind::time: return "TIME";
      case ColumnKind::uuid: return "UUID";
      case ColumnKind::json: return "JSONB";
      case ColumnKind::blob: return "BYTEA";
    }
    throw std::invalid_argument("Tipo de columna desconocido");
  }

  std::string limit_offset(std::optional<std::int64_t> limit, std::int64_t offset) const override {
    if ((limit && *limit < 0) || offset < 0) throw std::invalid_argument("LIMIT u OFFSET negativos");
    std::string out;
    if (limit) out += " LIMIT " + std::to_string(*limit);
    if (offset > 0) out += " OFFSET " + std::to_string(offset);
    return out;
  }

  // The leading space lets it be appended directly to a SELECT.
  std::string_view for_update_clause() const noexcept override { return " FOR UPDATE"; }

  Predicate contains(std::string_view column_sql, std::string_view needle) const override {
    // The cast lets the search work on columns that are not text, such as UUID or JSONB, which
    // UPPER does not accept.
    return {"UPPER(CAST(" + std::string(column_sql) + " AS TEXT)) LIKE UPPER(?) ESCAPE '\\'",
            Value(like_contains_pattern(needle))};
  }

  // The mode makes no difference here: PostgreSQL locks rows as they are written or selected with
  // FOR UPDATE, not the whole database.
  std::string_view begin_sql(TxMode) const noexcept override { return "BEGIN"; }

  // The explicit "+00" matters: without it PostgreSQL would read the text in the session's time
  // zone and shift the instant.
  Value instant_to_db(std::int64_t micros) const override { return Value(format_instant(micros) + "+00"); }
  std::int64_t instant_from_db(const Value& v) const override {
    return parse_instant_text(text_of(v, "un instante"));
  }
  Value time_to_db(std::int64_t micros) const override { return Value(format_time(micros)); }
  std::int64_t time_from_db(const Value& v) const override { return parse_time_text(text_of(v, "una hora")); }

  Value decimal_to_db(std::int64_t scaled, int scale) const override { return Value(format_scaled(scaled, scale)); }
  std::int64_t decimal_from_db(const Value& v, int scale) const override {
    if (const std::int64_t* p = v.int_if()) {
      // An integer expression (a count, a sum of integers) at this scale.
      check_scale(scale);
      const std::int64_t f = pow10(scale);
      // Checked before multiplying so that the product cannot overflow. At scale 2 an integer 3
      // gives 300; at scale 18 the largest integer accepted is 9.
      if (*p > std::numeric_limits<std::int64_t>::max() / f || *p < std::numeric_limits<std::int64_t>::min() / f)
        throw DataError("Número decimal fuera de rango");
      return *p * f;
    }
    return parse_scaled(text_of(v, "un decimal"), scale);
  }
  Value decimal_text_to_db(std::string_view plain, int scale) const override {
    // Checked here as on SQLite, so both engines refuse the same texts
    // (NUMERIC would otherwise round away extra decimals silently).
    return Value(normalize_decimal_text(plain, scale));
  }
  std::string decimal_text_from_db(const Value& v, int scale) const override {
    // Integers go through the scaled form, so a count of 3 at scale 2 reads "3.00". Text skips
    // that step and is not limited to 64 bits.
    if (v.int_if()) return format_scaled(decimal_from_db(v, scale), scale);
    return normalize_decimal_text(text_of(v, "un decimal"), scale);
  }
};

}  // namespace

// Wraps the name in double quotes and doubles the ones inside, so a"b becomes "a""b". A dot gets
// no special treatment: "s.t" is quoted as one identifier, not as schema and table.
std::string Dialect::quote_ident(std::string_view name) const {
  if (name.empty() || name.find('\0') != std::string_view::npos)
    throw std::invalid_argument("Identificador SQL vacío o con un carácter nulo");
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Needs one bound value per entry of cols, in that order; the update part reads the new values
// through `excluded` and adds no parameters. Columns (id, n) with conflict on id and update of n
// give (?, ?) and then "n" = excluded."n". On PostgreSQL the text still has to go through
// rewrite_placeholders.
std::string Dialect::upsert(std::string_view table, const std::vector<std::string>& cols,
                            const std::vector<std::string>& conflict_cols,
                            const std::vector<std::string>& update_cols) const {
  if (cols.empty() || conflict_cols.empty()) throw std::invalid_argument("Upsert sin columnas o sin clave de conflicto");
  std::string out = "INSERT INTO " + quote_ident(table) + " (" + join_idents(*this, cols) + ") VALUES (";
  for (std::size_t i = 0; i < cols.size(); ++i) out += i ? ", ?" : "?";
  out += ") ON CONFLICT (" + join_idents(*this, conflict_cols) + ") DO ";
  // With nothing to update, an existing row is left as it is and the insert raises no conflict
  // error.
  if (update_cols.empty()) return out + "NOTHING";
  out += "UPDATE SET ";
  for (std::size_t i = 0; i < update_cols.size(); ++i) {
    if (i) out += ", ";
    const std::string q = quote_ident(update_cols[i]);
    out += q + " = excluded." + q;
  }
  return out;
}

std::string Dialect::partial_unique_index(std::string_view name, std::string_view table,
                                          const std::vector<std::string>& cols, std::string_view condition) const {
  if (cols.empty()) throw std::invalid_argument("Índice único sin columnas");
  return "CREATE UNIQUE INDEX " + index_body(name, table, cols, condition);
}

std::string Dialect::partial_index(std::string_view name, std::string_view table, const std::vector<std::string>& cols,
                                   std::string_view condition) const {
  if (cols.empty()) throw std::invalid_argument("Índice sin columnas");
  return "CREATE INDEX " + index_body(name, table, cols, condition);
}

// The names are quoted but the condition is pasted as SQL, so it must come from the program. An
// empty condition gives an index over the whole table.
std::string Dialect::index_body(std::string_view name, std::string_view table, const std::vector<std::string>& cols,
                                std::string_view condition) const {
  std::string out = quote_ident(name) + " ON " + quote_ident(table) + " (" + join_idents(*this, cols) + ")";
  if (!condition.empty()) out += " WHERE " + std::string(condition);
  return out;
}

std::string Dialect::returning_id(std::string_view column) const { return " RETURNING " + quote_ident(column); }

// Escapes the LIKE wildcards and the backslash itself, so they match literally: 50% becomes
// %50\%%. It relies on the ESCAPE '\' clause that both `contains` methods add. An empty needle
// gives %%, which matches any text that is not null.
std::string like_contains_pattern(std::string_view needle) {
  std::string out;
  out.reserve(needle.size() + 4);
  out += '%';
  for (char c : needle) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// The instance is created on the first call, which the language makes safe across threads, and is
// shared by all callers. They must not delete it.
const Dialect& sqlite_dialect() noexcept {
  static const SqliteDialect d;
  return d;
}

const Dialect& postgresql_dialect() noexcept {
  static const PostgresDialect d;
  return d;
}

const Dialect& dialect_for(Engine engine) noexcept {
  // Any engine other than SQLite gets the PostgreSQL dialect, so a new engine would need its own
  // case here.
  return engine == Engine::sqlite ? sqlite_dialect() : postgresql_dialect();
}

}  // namespace vel::core::db
