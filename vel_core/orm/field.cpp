/*
 * Moves field values between the typed members of records, the canonical Value, text, JSON and
 * database cells. Each C++ type has a FieldOps table pointing at static functions of Plain or
 * Optional, which reach the member through a void pointer and either handle it directly or pass
 * through convert, where canon_of picks the branch from the field's kind. Setting a value and
 * checking it are separate steps: coerce settles only the type, so length, range, choices and
 * blanks are found later by validate. Bad input is thrown as a ValidationError, whereas validate
 * collects its messages, and bad_cell reports a malformed stored cell as db::DataError.
 */
#include "vel_core/orm/field.h"

#include <charconv>
#include <limits>

#include "vel_core/db/dialect.h"
#include "vel_core/db/errors.h"
#include "vel_core/errors.h"
#include "vel_core/orm/convert.h"
#include "vel_core/orm/meta.h"
#include "vel_core/text.h"

namespace vel::core::orm {

// A linear scan with exact comparison, so case and spaces count. Integer fields use it too,
// passing their decimal digits, so their choices must be written as plain digits such as "3", not
// "03".
bool Choices::contains(std::string_view value) const {
  for (const auto& item : items_) {
    if (item.value == value) return true;
  }
  return false;
}

// If a value is listed twice, the first entry gives the label.
std::string Choices::label(std::string_view value) const {
  for (const auto& item : items_) {
    if (item.value == value) return item.label;
  }
  return std::string(value);
}

namespace convert {
namespace {

constexpr std::string_view kNull = "Este campo no puede ser nulo.";
constexpr std::string_view kBlank = "Este campo no puede estar vacío.";

// Keys the message to the field's name, not its column, so that the error can be matched to the
// input it came from.
[[noreturn]] void invalid(const FieldInfo& f, std::string message) {
  throw ValidationError(f.name, std::move(message));
}

// Each case ends in a call that never returns, so the cases need no break. Only the text kinds
// leave the switch, and their message does not quote the value.
[[noreturn]] void invalid_text(const FieldInfo& f, std::string_view text) {
  std::string v = "«" + std::string(text) + "»";
  switch (canon_of(f.spec.kind)) {
    case Canon::boolean:
      invalid(f, v + " no es un valor válido: debe ser True o False.");
    case Canon::integer:
      invalid(f, v + " no es un número entero válido.");
    case Canon::decimal:
      invalid(f, v + " no es un número decimal válido.");
    case Canon::date:
      invalid(f, v + " no es una fecha válida (AAAA-MM-DD).");
    case Canon::time:
      invalid(f, v + " no es una hora válida (HH:MM[:ss[.uuuuuu]]).");
    case Canon::instant:
      invalid(f, v + " no es una fecha y hora válida.");
    case Canon::uuid:
      invalid(f, v + " no es un UUID válido.");
    case Canon::json:
      invalid(f, v + " no es un JSON válido.");
    case Canon::text:
      break;
  }
  invalid(f, "Valor no válido.");
}

// For a value whose type has no conversion to the field's kind, as opposed to text that fails to
// parse. The description of the value takes the place of the quoted text.
[[noreturn]] void wrong_type(const FieldInfo& f, const Value& v) { invalid_text(f, describe(v)); }

// Takes the whole string or nothing: "12" gives 12, while "12a", " 12", "" and numbers beyond 64
// bits give nullopt.
std::optional<std::int64_t> parse_int(std::string_view s) {
  // std::from_chars does not accept a leading plus sign, so "+5" has to be cut to "5" first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Comparing p with the end refuses trailing characters, since from_chars reports success as soon
  // as a prefix such as the 12 of "12a" is a number.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return out;
}

// ISO 8601 with an offset; without one, the wall time of Europe/Madrid.
std::optional<Instant> parse_instant(std::string_view s) {
  if (auto i = Instant::parse_iso(s)) return i;
  // 16 characters is the shortest date with hours and minutes: 10 for "2026-03-05", one separator
  // and 5 for "09:30". The size test comes first so that s[10] and the substr calls stay within
  // the string.
  if (s.size() < 16 || (s[10] != 'T' && s[10] != ' ')) return std::nullopt;
  auto d = Date::parse_iso(s.substr(0, 10));
  auto t = TimeOfDay::parse_iso(s.substr(11));
  if (!d || !t) return std::nullopt;
  return from_madrid(*d, *t);
}

// The common parser behind coerce and from_text. A case that succeeds returns at once; one that
// fails breaks out to the single invalid_text call at the end. Empty text gets no special
// treatment here, so a caller that wants it to mean null must decide that before calling.
Value parse_text(const FieldInfo& f, std::string_view s) {
  switch (canon_of(f.spec.kind)) {
    case Canon::text:
      return Value(std::string(s));
    case Canon::boolean:
      if (s == "True" || s == "true" || s == "1") return Value(true);
      if (s == "False" || s == "false" || s == "0") return Value(false);
      break;
    case Canon::integer:
      if (auto i = parse_int(s)) return Value(*i);
      break;
    case Canon::decimal:
      if (auto d = Decimal::parse(s)) return Value(*d);
      break;
    case Canon::date:
      if (auto d = Date::parse_iso(s)) return Value(*d);
      break;
    case Canon::time:
      if (auto t = TimeOfDay::parse_iso(s)) return Value(*t);
      break;
    case Canon::instant:
      if (auto i = parse_instant(s)) return Value(*i);
      break;
    case Canon::uuid:
      if (auto u = Uuid::parse(s)) return Value(*u);
      break;
    case Canon::json: {
      // The false argument turns off exceptions: malformed text yields a discarded value, which is
      // tested next and ends as a ValidationError like the other kinds.
      auto j = nlohmann::json::parse(s, nullptr, false);
      if (!j.is_discarded()) return Value(std::move(j));
      break;
    }
  }
  invalid_text(f, s);
}

// A scalar JSON value as a Value, for fields that are not JSON.
Value json_scalar(const FieldInfo& f, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value();
    case nlohmann::json::value_t::string:
      return Value(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      // The JSON parser stores non-negative integers as unsigned, so ordinary numbers such as 5
      // arrive here too. Those above 9223372036854775807 are refused, because the cast would turn
      // them negative.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) invalid_text(f, j.dump());
      return Value(static_cast<std::int64_t>(u));
    }
    case nlohmann::json::value_t::number_float: {
      // The shortest text that reads back as the same double.
      auto d = Decimal::parse(j.dump());
      // The double passes through its text so that a JSON 0.1 becomes the decimal 0.1 and not the
      // longer binary approximation.
      if (!d) invalid_text(f, j.dump());
      return Value(*d);
    }
    default:
      invalid_text(f, j.dump());
  }
}

std::string int_text(std::int64_t v) { return std::to_string(v); }

}  // namespace

// The switch has no default label, so the compiler can warn when a new Kind is left out. A kind
// added here also needs the matching member type, since Plain reads the coerced Value as that
// exact type.
Canon canon_of(Kind kind) noexcept {
  switch (kind) {
    case Kind::text:
    case Kind::long_text:
    case Kind::email:
    case Kind::slug:
    case Kind::file:
    case Kind::image:
      return Canon::text;
    case Kind::boolean:
      return Canon::boolean;
    case Kind::uint32:
    case Kind::uint16:
    case Kind::int64:
    case Kind::auto_id:
      return Canon::integer;
    case Kind::decimal:
      return Canon::decimal;
    case Kind::date:
      return Canon::date;
    case Kind::time:
      return Canon::time;
    case Kind::instant:
      return Canon::instant;
    case Kind::uuid:
    case Kind::ref:
      // A reference holds the id of its target, so it is converted, stored and checked exactly
      // like a plain uuid.
      return Canon::uuid;
    case Kind::json_list:
    case Kind::json_object:
      return Canon::json;
  }
  return Canon::text;
}

// Leaves null alone, even for a field that does not admit it; Plain::set and validate are the ones
// to refuse it. Limits are not looked at either: 40000 for a uint16 field comes out unchanged.
Value coerce(const FieldInfo& f, Value v) {
  if (v.is_null()) return v;
  const Canon c = canon_of(f.spec.kind);
  if (c == Canon::json) {
    if (v.is<nlohmann::json>()) return v;
    // A string given to a JSON field is read as JSON text, so "[1]" becomes an array and a bare
    // word is refused. from_json differs: there a JSON string is already the value and is kept as
    // a string.
    if (v.is<std::string>()) return parse_text(f, v.as<std::string>());
    wrong_type(f, v);
  }
  // One more round is enough, because json_scalar returns a plain scalar or null. The round is
  // needed to fit it to the field: the JSON string "12" becomes a string Value first and then the
  // integer 12.
  if (v.is<nlohmann::json>()) return coerce(f, json_scalar(f, v.as<nlohmann::json>()));
  switch (c) {
    case Canon::text:
      if (v.is<std::string>()) return v;
      if (v.is<std::int64_t>()) return Value(int_text(v.as<std::int64_t>()));
      if (v.is<Decimal>()) return Value(v.as<Decimal>().to_string());
      break;
    case Canon::boolean:
      if (v.is<bool>()) return v;
      // Only 0 and 1 count as booleans; 2 falls through to wrong_type instead of being taken as
      // true.
      if (v.is<std::int64_t>() && (v.as<std::int64_t>() == 0 || v.as<std::int64_t>() == 1))
        return Value(v.as<std::int64_t>() == 1);
      if (v.is<std::string>()) return parse_text(f, v.as<std::string>());
      break;
    case Canon::integer:
      if (v.is<std::int64_t>()) return v;
      if (v.is<std::string>()) return parse_text(f, v.as<std::string>());
      if (v.is<Decimal>()) {
        try {
          return Value(v.as<Decimal>().to_int64());
        } catch (const DecimalError&) {
          break;
        }
      }
      break;
    case Canon::decimal:
      if (v.is<Decimal>()) return v;
      if (v.is<std::int64_t>()) return Value(Decimal(v.as<std::int64_t>()));
      if (v.is<std::string>()) return parse_text(f, v.as<std::string>());
      break;
    case Canon::date:
      if (v.is<Date>()) return v;
      if (v.is<std::string>()) return parse_text(f, v.as<std::string>());
      break;
    case Canon::time:
      if (v.is<TimeOfDay>()) return v;
      if (v.is<std::string>()) return parse_text(f, v.as<std::string>());
      break;
    case Canon::instant:
      if (v.is<Instant>()) return v;
      if (v.is<std::string>()) return parse_text(f, v.as<std::string>());
      break;
    case Canon::uuid:
      if (v.is<Uuid>()) return v;
      if (v.is<std::string>()) return parse_text(f, v.as<std::string>());
      break;
    case Canon::json:
      break;
  }
  wrong_type(f, v);
}

// Empty text is null for a nullable field of any kind, and for a reference even when it is not
// nullable, so that validation reports the missing value rather than a malformed UUID. A text
// field that is not nullable keeps "", and the remaining kinds fail in parse_text.
Value from_text(const FieldInfo& f, std::string_view text) {
  if (text.empty() && (f.spec.is_null || f.is_ref()) && canon_of(f.spec.kind) != Canon::text) return Value();
  if (text.empty() && f.spec.is_null && canon_of(f.spec.kind) == Canon::text) return Value();
  return parse_text(f, text);
}

// Uses the snapshot form without its JSON quotes. Null and "" both give "", so a nullable text
// field holding "" comes back from from_text as null.
std::string to_text(const FieldInfo& f, const Value& v) {
  if (v.is_null()) return {};
  // JSON values are dumped before the general path, which would strip the quotes from a JSON
  // string and leave text that no longer parses as JSON.
  if (v.is<nlohmann::json>()) return v.as<nlohmann::json>().dump();
  const nlohmann::json j = to_json(f, v);
  return j.is_string() ? j.get<std::string>() : j.dump();
}

// The form follows the type held by the Value, not the field's kind, so the value should be
// canonical already. Numbers and booleans are written as strings: the decimal 12.50 stays "12.50",
// where a JSON number would drop the final zero. from_json reads these strings back through
// coerce.
nlohmann::json to_json(const FieldInfo&, const Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "True" : "False";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, Decimal>) {
          return x.to_string();
        } else if constexpr (std::is_same_v<T, Date> || std::is_same_v<T, TimeOfDay>) {
          return x.iso();
        } else if constexpr (std::is_same_v<T, Instant>) {
          return x.snapshot_text();
        } else if constexpr (std::is_same_v<T, Uuid>) {
          return x.str();
        } else {
          return x;
        }
      },
      v.base());
}

Value from_json(const FieldInfo& f, const nlohmann::json& j) {
  if (j.is_null()) return Value();
  // Wraps the JSON as it is, before json_scalar could refuse an array or object.
  if (canon_of(f.spec.kind) == Canon::json) return Value(j);
  return coerce(f, json_scalar(f, j));
}

// Adds messages instead of throwing, so one pass over a record can gather the problems of several
// fields. Without `full`, blanks and choices are skipped and only the limits of the column are
// checked.
void validate(const FieldInfo& f, const Value& v, bool full, ValidationError& errors) {
  if (v.is_null()) {
    // An auto_id may be null here because the database assigns the key.
    if (!f.spec.is_null && f.spec.kind != Kind::auto_id) errors.add(f.name, std::string(kNull));
    return;
  }
  const FieldSpec& s = f.spec;
  if (v.is<std::string>()) {
    const std::string& str = v.as<std::string>();
    if (full) {
      if (str.empty()) {
        if (!s.is_blank) errors.add(f.name, std::string(kBlank));
        // An empty string ends the checks whether or not blank is allowed, so it is not also
        // reported as an invalid choice.
        return;
      }
      if (s.choice_list != nullptr && !s.choice_list->contains(str)) {
        errors.add(f.name, "El valor «" + str + "» no es una opción válida.");
        return;
      }
    }
    // A string never has more code points than bytes, so counting is needed only when the bytes
    // exceed the limit. With a limit of 5, "ñandú" has 7 bytes and is counted, then passes with 5
    // code points. A max_length of 0 means no limit.
    if (s.max_length > 0 && str.size() > static_cast<std::size_t>(s.max_length)) {
      const std::size_t n = text::length(str);
      if (n > static_cast<std::size_t>(s.max_length))
        errors.add(f.name, "Asegúrese de que este valor tenga como máximo " + std::to_string(s.max_length) +
                               " caracteres (tiene " + std::to_string(n) + ").");
    }
    return;
  }
  if (v.is<std::int64_t>()) {
    const std::int64_t i = v.as<std::int64_t>();
    if (full && s.choice_list != nullptr && !s.choice_list->contains(std::to_string(i))) {
      errors.add(f.name, "El valor «" + std::to_string(i) + "» no es una opción válida.");
      return;
    }
    // Zero stands for no range check, which is the case for int64 and auto_id. The two unsigned
    // kinds stop at the top of the signed 32-bit and 16-bit ranges.
    std::int64_t max = 0;
    if (s.kind == Kind::uint32) max = 2147483647;
    if (s.kind == Kind::uint16) max = 32767;
    if (max > 0 && i < 0) errors.add(f.name, "Asegúrese de que este valor es mayor o igual a 0.");
    if (max > 0 && i > max)
      errors.add(f.name, "Asegúrese de que este valor es menor o igual a " + std::to_string(max) + ".");
    return;
  }
  if (v.is<Decimal>()) {
    if (s.kind == Kind::decimal) {
      if (auto msg = v.as<Decimal>().check_column(s.precision, s.scale)) errors.add(f.name, std::move(*msg));
    }
    return;
  }
}

// Picks the form by the type held. Decimals, times and instants go through the dialect because
// their storage differs per engine; the other types have one form for all.
db::Value to_db(const FieldInfo& f, const Value& v, const db::Dialect& d) {
  return std::visit(
      [&](const auto& x) -> db::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return db::Value();
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                             std::is_same_v<T, std::string>) {
          return db::Value(x);
        } else if constexpr (std::is_same_v<T, Decimal>) {
          // A decimal field uses its declared scale, whatever the scale of the value: with scale
          // 2, 12.5 goes to the dialect as 1250. In other kinds of field the value keeps its own
          // scale.
          const int scale = f.spec.kind == Kind::decimal ? f.spec.scale : x.scale();
          try {
            return d.decimal_to_db(x.to_scaled(scale), scale);
          } catch (const DecimalError&) {
            // When the value cannot be expressed as a scaled integer, its text is handed to the
            // dialect instead of failing here.
            return d.decimal_text_to_db(x.to_string(), scale);
          }
        } else if constexpr (std::is_same_v<T, Date>) {
          return db::Value(x.iso());
        } else if constexpr (std::is_same_v<T, TimeOfDay>) {
          return d.time_to_db(x.micros_since_midnight());
        } else if constexpr (std::is_same_v<T, Instant>) {
          return d.instant_to_db(x.unix_micros());
        } else if constexpr (std::is_same_v<T, Uuid>) {
          return db::Value(x.str());
        } else {
          return db::Value(x.dump());
        }
      },
      v.base());
}

namespace {

// Names the column rather than the field, since the fault lies in the stored data and not in
// something the user entered.
[[noreturn]] void bad_cell(const FieldInfo& f, std::string_view what) {
  throw db::DataError("Valor almacenado no válido en «" + f.column + "»: se esperaba " + std::string(what));
}

}  // namespace

Value from_db(const FieldInfo& f, const db::Value& cell, const db::Dialect& d) {
  if (cell.is_null()) return Value();
  switch (canon_of(f.spec.kind)) {
    case Canon::text:
      return Value(cell.as_text());
    case Canon::boolean:
      return Value(cell.as_bool());
    case Canon::integer:
      return Value(cell.as_int64());
    case Canon::decimal: {
      const int scale = f.spec.scale;
      if (const std::string* t = cell.text_if()) {
        auto dec = Decimal::parse(*t);
        if (!dec) bad_cell(f, "un decimal");
        // Text with fewer decimals than the column is padded to the declared scale, so "12.5" with
        // scale 2 reads as 12.50 and gives the same snapshot text as a value read from a scaled
        // cell. Text with more decimals is kept as it is, so no digits are lost.
        return Value(dec->scale() < scale ? dec->quantize(scale) : *dec);
      }
      return Value(Decimal::from_scaled(d.decimal_from_db(cell, scale), scale));
    }
    case Canon::date: {
      auto date = Date::parse_iso(cell.as_text());
      if (!date) bad_cell(f, "una fecha");
      return Value(*date);
    }
    case Canon::time: {
      auto t = TimeOfDay::from_micros_since_midnight(d.time_from_db(cell));
      if (!t) bad_cell(f, "una hora");
      return Value(*t);
    }
    case Canon::instant:
      return Value(Instant::from_unix_micros(d.instant_from_db(cell)));
    case Canon::uuid: {
      const std::string& t = cell.as_text();
      auto u = Uuid::parse(t);
      // The lenient parser is a second attempt for ids stored in another form than the canonical
      // one; to_db writes them back in canonical form.
      if (!u) u = Uuid::parse_lenient(t);
      if (!u) bad_cell(f, "un UUID");
      return Value(*u);
    }
    case Canon::json: {
      auto j = nlohmann::json::parse(cell.as_text(), nullptr, false);
      if (j.is_discarded()) bad_cell(f, "JSON");
      return Value(std::move(j));
    }
  }
  return Value();
}

}  // namespace convert

namespace detail {
namespace {

// Typed operations. The hot ones (storage, validation of text) work on the
// member directly; the rest go through the canonical Value.
template <class U>
struct Plain {
  // The address registered by Field's constructor is that of the Field itself. The cast works
  // because value_ is its only member and it has no virtual functions; adding either could move
  // the value. U must match the member's type exactly, as nothing checks it.
  static const U& ref(const void* m) { return *static_cast<const U*>(m); }
  static U& ref(void* m) { return *static_cast<U*>(m); }

  static Value get(const void* m) { return Value(ref(m)); }
  static void set(void* m, Value&& v, const FieldInfo& f) {
    // Conversion and the null check come before the assignment, so a rejected value leaves the
    // member as it was.
    Value c = convert::coerce(f, std::move(v));
    if (c.is_null()) throw ValidationError(f.name, "Este campo no puede ser nulo.");
    ref(m) = std::move(c.as<canonical>());
  }
  static bool is_null(const void*) { return false; }
  static db::Value to_db(const void* m, const FieldInfo& f, const db::Dialect& d) {
    // Strings, booleans, integers and instants skip the intermediate Value, which for strings
    // saves a copy. The results must stay equal to those of convert::to_db for the same types.
    if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, bool> || std::is_same_v<U, std::int64_t>) {
      (void)f;
      (void)d;
      return db::Value(ref(m));
    } else if constexpr (std::is_same_v<U, Instant>) {
      (void)f;
      return d.instant_to_db(ref(m).unix_micros());
    } else {
      return convert::to_db(f, Value(ref(m)), d);
    }
  }
  static void from_db(void* m, const db::Value& cell, const FieldInfo& f, const db::Dialect& d) {
    // Shortcuts for cells already in the expected form. Anything not taken here, such as a null
    // instant, goes on to convert::from_db, which converts it or fails.
    if constexpr (std::is_same_v<U, std::string>) {
      if (const std::string* t = cell.text_if()) {
        ref(m) = *t;
        return;
      }
    } else if constexpr (std::is_same_v<U, std::int64_t>) {
      if (const std::int64_t* i = cell.int_if()) {
        ref(m) = *i;
        return;
      }
    } else if constexpr (std::is_same_v<U, Instant>) {
      if (!cell.is_null()) {
        ref(m) = Instant::from_unix_micros(d.instant_from_db(cell));
        return;
      }
    }
    Value v = convert::from_db(f, cell, d);
    // A member that is not a std::optional has no way to hold null, so a null cell is an error
    // even if the spec says the field is nullable.
    if (v.is_null()) throw db::DataError("Valor nulo en la columna «" + f.column + "», que no lo admite");
    ref(m) = std::move(v.as<canonical>());
  }
  static void validate(const void* m, const FieldInfo& f, bool full, ValidationError& errors) {
    if constexpr (std::is_same_v<U, std::string>) {
      // Quick exit for the common case: short enough in bytes, so in code
      // points too, and nothing else to check.
      const std::string& s = ref(m);
      // Without `full` only the length matters. With it, the exit also needs a field without
      // choices and a value that is not a forbidden blank; otherwise convert::validate runs to
      // produce the message.
      if (!full || (f.spec.choice_list == nullptr && (!s.empty() || f.spec.is_blank))) {
        if (f.spec.max_length == 0 || s.size() <= static_cast<std::size_t>(f.spec.max_length)) return;
      }
      convert::validate(f, Value(s), full, errors);
    } else if constexpr (std::is_same_v<U, std::int64_t> || std::is_same_v<U, Decimal>) {
      convert::validate(f, Value(ref(m)), full, errors);
    } else {
      (void)m;
      (void)f;
      (void)full;
      (void)errors;
    }
  }

  using canonical = std::conditional_t<std::is_same_v<U, nlohmann::json>, nlohmann::json, U>;
};

// The counterpart for std::optional members: deals with null itself and hands a present value to
// Plain<U>, which sees only the inner object.
template <class U>
struct Optional {
  using P = Plain<U>;
  static const std::optional<U>& ref(const void* m) { return *static_cast<const std::optional<U>*>(m); }
  static std::optional<U>& ref(void* m) { return *static_cast<std::optional<U>*>(m); }

  static Value get(const void* m) { return ref(m) ? Value(*ref(m)) : Value(); }
  static void set(void* m, Value&& v, const FieldInfo& f) {
    Value c = convert::coerce(f, std::move(v));
    if (c.is_null()) {
      ref(m).reset();
    } else {
      ref(m) = std::move(c.as<U>());
    }
  }
  static bool is_null(const void* m) { return !ref(m).has_value(); }
  static db::Value to_db(const void* m, const FieldInfo& f, const db::Dialect& d) {
    if (!ref(m)) return db::Value();
    return P::to_db(&*ref(m), f, d);
  }
  static void from_db(void* m, const db::Value& cell, const FieldInfo& f, const db::Dialect& d) {
    if (cell.is_null()) {
      ref(m).reset();
      return;
    }
    // Plain writes into an existing object, so an empty optional is given a default value first.
    // One that is already filled is reused, which lets a string keep its buffer.
    if (!ref(m)) ref(m).emplace();
    P::from_db(&*ref(m), cell, f, d);
  }
  static void validate(const void* m, const FieldInfo& f, bool full, ValidationError& errors) {
    if (!ref(m)) {
      // Being a std::optional does not by itself permit null; the spec must say so with null().
      if (!f.spec.is_null) errors.add(f.name, "Este campo no puede ser nulo.");
      return;
    }
    P::validate(&*ref(m), f, full, errors);
  }
};

// The static local gives one table per Impl, built on first use and alive until the program ends,
// so references to it can be kept. `nullable` is read only on that first call, so an Impl must be
// passed the same value each time.
template <class Impl>
const FieldOps& make_ops(bool nullable) {
  static const FieldOps ops{&Impl::get,     &Impl::set,      &Impl::is_null, &Impl::to_db,
                            &Impl::from_db, &Impl::validate, nullable};
  return ops;
}

}  // namespace

// Defines both specializations for a type, bare and optional. They are declared in field.h, so a
// new member type needs an entry in both lists: without this one, Field<T> compiles but does not
// link.
#define VEL_ORM_DEFINE_OPS(T)                   \
  template <>                                   \
  const FieldOps& ops_for<T>() {                \
    return make_ops<Plain<T>>(false);           \
  }                                             \
  template <>                                   \
  const FieldOps& ops_for<std::optional<T>>() { \
    return make_ops<Optional<T>>(true);         \
  }
VEL_ORM_DEFINE_OPS(std::string)
VEL_ORM_DEFINE_OPS(bool)
VEL_ORM_DEFINE_OPS(std::int64_t)
VEL_ORM_DEFINE_OPS(Decimal)
VEL_ORM_DEFINE_OPS(Date)
VEL_ORM_DEFINE_OPS(TimeOfDay)
VEL_ORM_DEFINE_OPS(Instant)
VEL_ORM_DEFINE_OPS(Uuid)
VEL_ORM_DEFINE_OPS(nlohmann::json)
#undef VEL_ORM_DEFINE_OPS

}  // namespace detail
}  // namespace vel::core::orm
