#pragma once
// Coercion of the text of one imported cell to the value of a logical type,
// accepting Spanish number and date habits ("1.234,56", "05/03/2024", "sí").
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vel_core/datetime.h"
#include "vel_core/decimal.h"
#include "vel_core/errors.h"

namespace vel::domain::importexport {

// The value of a cell after coercion: no value (monostate), text, a whole
// number, an exact decimal, a calendar date or a boolean.
using ValorCelda = std::variant<std::monostate, std::string, std::int64_t, core::Decimal, core::Date, bool>;

// Text that cannot be read as the requested type; the message is the Spanish
// reason the importers record as the row's error.
class ErrorCoercion : public core::DomainError {
 public:
  using core::DomainError::DomainError;
};

// Converts `valor` (trimmed first) to the type `tipo` of TipoCampo. Empty
// text gives no value for entero, decimal, fecha and booleano and empty text
// for the textual types; an unknown type is read as texto. Throws
// ErrorCoercion with the reason, quoting the trimmed text.
ValorCelda coercer(std::string_view valor, std::string_view tipo);

}  // namespace vel::domain::importexport
