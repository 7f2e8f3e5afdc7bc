#pragma once
// Applying schema steps to a database and telling which ones it has.
//
// The table vel_migrations (id, app, name, applied instant) records every
// step applied. Each pending step runs in its own transaction, which also
// records it, so a step that fails leaves the database exactly at the last
// step fully applied. On SQLite, foreign keys are switched off around each
// step (the table rebuilds need it, and the pragma is ignored inside a
// transaction) and PRAGMA foreign_key_check must come back empty before the
// step commits; on PostgreSQL the references are deferred to the commit.
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/db/connection.h"
#include "vel_core/migrations/chain.h"

namespace vel::core::migrations {

inline constexpr std::string_view kAppliedTable = "vel_migrations";

// Whether the table exists (PostgreSQL: in the current schema).
bool table_exists(db::Connection& conn, std::string_view table);

// The steps recorded as applied; none when the record table does not exist.
std::set<StepRef> applied_steps(db::Connection& conn);

// Applies the pending steps, all of them or, with `app`, those the last step
// of that chain needs, in plan order. `on_applied` is called after each step
// commits. Returns the steps applied. MigrationError (with the database's
// error nested when there is one) when a step fails, when called inside a
// transaction, for an unknown application, or when the recorded history
// has a step without one of its dependencies.
std::vector<StepRef> migrate(db::Connection& conn, const ChainRegistry& chains, std::string_view app = {},
                             const std::function<void(const Step&)>& on_applied = {});

// The chains in label order (all, or those named), each as its label and one
// line per step: " [X] 0001_initial" when applied, " [ ] ..." when pending,
// " (no migrations)" for a chain without steps.
std::vector<std::string> show_migrations(db::Connection& conn, const ChainRegistry& chains,
                                         const std::vector<std::string>& apps = {});

}  // namespace vel::core::migrations
