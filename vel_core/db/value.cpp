/*
 * Readers that turn a Value into a plain C++ type without guessing. Each one tries the variant
 * alternatives it accepts in turn and returns on the first match; otherwise it ends in mismatch(),
 * which throws DataError naming the wanted type and, through kind_name(), the one found.
 */
#include "vel_core/db/value.h"

#include "vel_core/db/errors.h"

namespace vel::core::db {

namespace {

[[noreturn]] void mismatch(std::string_view wanted, Value::Kind got) {
  if (got == Value::Kind::null) throw DataError("Se esperaba " + std::string(wanted) + " y el valor es nulo");
  throw DataError("Se esperaba " + std::string(wanted) + " y el valor es de tipo " + std::string(kind_name(got)));
}

}  // namespace

std::string_view kind_name(Value::Kind kind) noexcept {
  switch (kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::int64: return "int64";
    case Value::Kind::real: return "real";
    case Value::Kind::text: return "text";
    case Value::Kind::blob: return "blob";
    case Value::Kind::boolean: return "boolean";
  }
  // Reached only by a Kind outside the enumerators; the switch has no default.
  return "?";
}

void Value::throw_unsigned_range() { throw DataError("Entero sin signo fuera del rango de 64 bits con signo"); }

std::int64_t Value::as_int64() const {
  if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
  if (auto p = std::get_if<bool>(&v_)) return *p ? 1 : 0;
  mismatch("un entero", kind());
}

double Value::as_double() const {
  if (auto p = std::get_if<double>(&v_)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*p);
  mismatch("un número", kind());
}

bool Value::as_bool() const {
  if (auto p = std::get_if<bool>(&v_)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v_)) {
    // An integer such as 2 is refused instead of counting as true.
    if (*p == 0 || *p == 1) return *p == 1;
    throw DataError("Se esperaba un booleano (0 o 1) y el valor es " + std::to_string(*p));
  }
  mismatch("un booleano", kind());
}

// The reference points into this Value, so it must not be used after the Value is assigned to or
// destroyed.
const std::string& Value::as_text() const {
  if (auto p = std::get_if<std::string>(&v_)) return *p;
  mismatch("un texto", kind());
}

const Blob& Value::as_blob() const {
  if (auto p = std::get_if<Blob>(&v_)) return *p;
  mismatch("datos binarios", kind());
}

}  // namespace vel::core::db
