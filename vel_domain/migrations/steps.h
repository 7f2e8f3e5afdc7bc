#pragma once
// Shared by the step files of the domain chain.
#include <vector>

#include "vel_core/db/connection.h"
#include "vel_core/migrations/chain.h"
#include "vel_core/migrations/operations.h"
#include "vel_core/migrations/schema.h"
#include "vel_domain/migrations/chain.h"
#include "vel_domain/migrations/tables.h"

namespace vel::domain::migrations::detail {

namespace db = core::db;
namespace mig = core::migrations;
namespace col = core::migrations::col;
using mig::Column;
using mig::OnDelete;
using mig::Step;

inline std::string t(std::string_view table) { return std::string(table); }

// Import trace of customers, vehicles, orders and estimates (step 0043).
inline Column importado_de() { return col::text("importado_de", 20).blank().def("").index(); }
inline Column importado_ref() { return col::text("importado_ref", 40).blank().def(""); }

// Decimal defaults are written at the column's scale.
inline constexpr const char* kCero2 = "0.00";
inline constexpr const char* kCero3 = "0.000";
inline constexpr const char* kIva21 = "21.00";

std::vector<Step> steps_0001_0010();
std::vector<Step> steps_0011_0020();
std::vector<Step> steps_0021_0032();
std::vector<Step> steps_0033_0044();
std::vector<Step> steps_0045_0056();

// The data steps of 0013_catalogo_slug_combustibles.
void backfill_slugs(db::Connection& conn, const db::Dialect& dialect);
void check_live_slugs_unique(db::Connection& conn, const db::Dialect& dialect);

}  // namespace vel::domain::migrations::detail
