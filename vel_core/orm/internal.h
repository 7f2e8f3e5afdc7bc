#pragma once
// Shared internals of the record layer (not for use outside vel_core/orm).
#include <mutex>
#include <string>
#include <vector>

#include "vel_core/db/connection.h"
#include "vel_core/orm/meta.h"

namespace vel::core::orm {

// Statements built once per record type and engine.
struct Meta::Cache {
  struct Sql {
    std::once_flag once;
    std::string columns;      // "T0"."c1", "T0"."c2", ... in field order
    std::string insert;       // every column
    std::string insert_auto;  // without an auto-assigned key, RETURNING it
    std::string update_all;   // every column but the key, WHERE key = ?
    std::string exists_pk;    // SELECT 1 ... WHERE key = ?
  };
  Sql engines[2];
};

const Meta::Cache::Sql& sql_for(const Meta& m, const db::Dialect& d);

// Fills `r` from row `row` of `res`, columns [first, first + fields).
void load_row(Record& r, const Meta& m, const db::Result& res, std::size_t row, std::size_t first,
              const db::Dialect& d);

// Sets detail::tl_loading while alive.
struct LoadingScope {
  bool previous;
  LoadingScope() : previous(detail::tl_loading) { detail::tl_loading = true; }
  ~LoadingScope() { detail::tl_loading = previous; }
  LoadingScope(const LoadingScope&) = delete;
  LoadingScope& operator=(const LoadingScope&) = delete;
};

}  // namespace vel::core::orm
