#pragma once
// Conversions of field values, by the field's kind: the canonical Value of a
// field, its text and JSON (row snapshot) forms, its storage form per engine
// and its validation. Every conversion of the record layer goes through here.
//
// Text and snapshot forms:
//   text kinds   as stored              integers   decimal digits ("-12")
//   decimal      plain, with the stored scale ("12.50"); a comma is refused
//   boolean      "True" / "False" (text also takes "true"/"false"/"1"/"0")
//   date         "2026-03-05"           time       "09:30:00[.ffffff]"
//   instant      "2026-03-05 09:30:00[.ffffff]+00:00" (read: any ISO 8601
//                offset; without one, Europe/Madrid wall time)
//   uuid         canonical lower case   json       the value (text: JSON text)
//   null         JSON null; "" as text for nullable fields
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vel_core/db/value.h"
#include "vel_core/errors.h"
#include "vel_core/orm/meta.h"
#include "vel_core/orm/value.h"

namespace vel::core::db {
class Dialect;
}

namespace vel::core::orm::convert {

// Which Value alternative a field of this kind holds.
enum class Canon { text, boolean, integer, decimal, date, time, instant, uuid, json };
Canon canon_of(Kind kind) noexcept;

// `v` as the field's canonical Value (null stays null). ValidationError
// keyed to the field when it cannot be converted.
Value coerce(const FieldInfo& f, Value v);
Value from_text(const FieldInfo& f, std::string_view text);
std::string to_text(const FieldInfo& f, const Value& v);
nlohmann::json to_json(const FieldInfo& f, const Value& v);
Value from_json(const FieldInfo& f, const nlohmann::json& j);

// Messages for a canonical value (see FieldOps::validate).
void validate(const FieldInfo& f, const Value& v, bool full, ValidationError& errors);

// Storage form of a canonical value, and back.
db::Value to_db(const FieldInfo& f, const Value& v, const db::Dialect& d);
Value from_db(const FieldInfo& f, const db::Value& cell, const db::Dialect& d);

}  // namespace vel::core::orm::convert
