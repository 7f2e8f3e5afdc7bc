#pragma once
// Accent-blind text search, the lookup "aicontains" of the queries:
// "jose" finds "JOSÉ" and "José". Both sides are compared in upper case with
// the accents of Latin letters dropped: each letter of ACENTOS_MAYUSCULAS
// becomes the one at the same position of SIN_ACENTOS. SQLite applies it
// through the function vel_upper_sin_acentos (registered on every
// connection), PostgreSQL through translate() of UPPER with the same tables.
#include <string>
#include <string_view>

#include "vel_core/db/dialect.h"

namespace vel::core::db {

inline constexpr std::string_view ACENTOS_MAYUSCULAS = "ÁÀÂÄÃÅÉÈÊËÍÌÎÏÓÒÔÖÕÚÙÛÜÑÇÝ";
inline constexpr std::string_view SIN_ACENTOS = "AAAAAAEEEEIIIIOOOOOUUUUNCY";

// "José Peña" -> "JOSE PENA".
std::string upper_sin_acentos(std::string_view s);

// The condition that the text expression `column_sql` contains `needle`,
// ignoring case and accents, with the needle's % _ and \ taken literally.
Predicate contains_sin_acentos(const Dialect& dialect, std::string_view column_sql, std::string_view needle);

}  // namespace vel::core::db
