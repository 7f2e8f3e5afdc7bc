/*
 * Brings a database up to the registered schema chains and reports which steps it has. migrate
 * reads the recorded steps, rebuilds in memory the schema they left, rehearses the pending steps
 * on a copy and only then runs them one at a time through apply_one. The SchemaState passed along
 * is the shared thread: it has to match the real database before each step, because the editor
 * works from it. show_migrations only reads.
 */
#include "vel_core/migrations/runner.h"

#include <algorithm>
#include <exception>

#include "vel_core/datetime.h"
#include "vel_core/migrations/editor.h"

namespace vel::core::migrations {

namespace {

// Described with the same column helpers as other tables, so the editor can create it. The unique
// pair (app, name) makes recording a step twice fail.
TableState applied_table() {
  TableState t{std::string(kAppliedTable),
               {col::auto_pk(), col::text("app", 255), col::text("name", 255), col::instant("applied")},
               {}};
  t.indexes.push_back(unique_constraint(std::string(kAppliedTable) + "_app_name_uniq", {"app", "name"}));
  return t;
}

// A transaction on `conn` that commits when left normally and rolls back when
// left by an exception.
class Transaction {
 public:
  // If enter_atomic throws, the object was never built and its destructor does not run, so
  // exit_atomic is not called without a matching enter.
  explicit Transaction(db::Connection& conn) : conn_(conn) { conn_.enter_atomic(db::TxMode::write); }
  ~Transaction() {
    if (open_) conn_.exit_atomic(false);
  }
  void commit() {
    // Cleared before the commit: should exit_atomic throw, the destructor must not leave the same
    // transaction a second time.
    open_ = false;
    conn_.exit_atomic(true);
  }

 private:
  db::Connection& conn_;
  bool open_ = true;
};

// SQLite: foreign keys off for the life of the object (outside any transaction).
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(db::Connection& conn) : conn_(conn), active_(conn.engine() == db::Engine::sqlite) {
    if (active_) conn_.execute("PRAGMA foreign_keys = OFF");
  }
  ~ForeignKeysOff() {
    if (!active_) return;
    // Destructors are noexcept by default, so an error escaping from here would terminate the
    // process.
    try {
      conn_.execute("PRAGMA foreign_keys = ON");
    } catch (...) {
      // The connection is unusable anyway; the error that brought us here matters more.
    }
  }

 private:
  db::Connection& conn_;
  bool active_;
};

void ensure_applied_table(db::Connection& conn) {
  if (table_exists(conn, kAppliedTable)) return;
  Transaction tx(conn);
  SchemaEditor editor(conn);
  // A throwaway state holding just this table, because the editor takes the table together with
  // the schema around it.
  SchemaState state;
  state.add(applied_table());
  editor.create_table(state.table(kAppliedTable), state);
  editor.create_indexes(state.table(kAppliedTable));
  tx.commit();
}

void check_foreign_keys(db::Connection& conn) {
  if (conn.engine() != db::Engine::sqlite) return;
  db::Result problems = conn.query("PRAGMA foreign_key_check");
  if (problems.empty()) return;
  std::string table = problems.at(0, 0).is_null() ? "?" : problems.at(0, 0).as_text();
  throw MigrationError(std::to_string(problems.size()) + " filas con referencias a filas que no existen (tabla «" +
                       table + "»)");
}

// Works on a copy of `state` and hands it back only after the commit, so a failed step leaves the
// caller's state matching the database.
void apply_one(db::Connection& conn, const Step& step, SchemaState& state) {
  SchemaState next = state;
  try {
    ForeignKeysOff fk(conn);
    Transaction tx(conn);
    SchemaEditor editor(conn);
    for (const auto& op : step.operations) {
      // Taken anew for each operation: in a step that creates a table and then adds a column, the
      // second operation sees the new table in `before`.
      SchemaState before = next;
      op->apply_state(next);
      op->apply_database(editor, before, next);
    }
    check_foreign_keys(conn);
    conn.execute("INSERT INTO " + conn.dialect().quote_ident(kAppliedTable) + " (" + conn.dialect().quote_ident("app") +
                     ", " + conn.dialect().quote_ident("name") + ", " + conn.dialect().quote_ident("applied") +
                     ") VALUES (?, ?, ?)",
                 {step.app, step.name, conn.dialect().instant_to_db(Instant::now().unix_micros())});
    tx.commit();
  } catch (const std::exception& e) {
    // The locals of the try block are already destroyed here, so the rollback is done by the time
    // the error is wrapped.
    std::throw_with_nested(MigrationError("No se pudo aplicar " + step.ref().label() + ": " + e.what()));
  }
  state = std::move(next);
}

}  // namespace

bool table_exists(db::Connection& conn, std::string_view table) {
  const std::string name(table);
  if (conn.engine() == db::Engine::sqlite)
    return conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).has_value();
  return conn
      .query_one("SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = ?",
                 {name})
      .has_value();
}

std::set<StepRef> applied_steps(db::Connection& conn) {
  std::set<StepRef> out;
  if (!table_exists(conn, kAppliedTable)) return out;
  const auto& d = conn.dialect();
  db::Result rows = conn.query("SELECT " + d.quote_ident("app") + ", " + d.quote_ident("name") + " FROM " +
                               d.quote_ident(kAppliedTable));
  for (auto row : rows) out.insert({row[0].as_text(), row[1].as_text()});
  return out;
}

std::vector<StepRef> migrate(db::Connection& conn, const ChainRegistry& chains, std::string_view app,
                             const std::function<void(const Step&)>& on_applied) {
  if (conn.in_transaction())
    throw MigrationError("Los pasos de esquema no se aplican dentro de una transacción abierta");
  // `all` is needed even when one chain is asked for, since its pending steps may build on tables
  // that other chains created.
  const std::vector<const Step*> all = chains.plan();
  const std::vector<const Step*> wanted = app.empty() ? all : chains.plan_for(app);

  ensure_applied_table(conn);
  const std::set<StepRef> applied = applied_steps(conn);

  // The schema as the applied steps left it, and a dry run of the pending
  // ones so a step that does not fit is found before anything is touched.
  SchemaState state;
  for (const Step* step : all) {
    if (!applied.count(step->ref())) continue;
    const Chain& chain = *chains.find(step->app);
    // The step's position in its chain, by pointer distance: the third step gives 2. This holds
    // only while the plan's pointers point into chain.steps itself.
    const auto index = static_cast<std::size_t>(step - chain.steps.data());
    for (const auto& dep : dependencies(chain, index)) {
      if (!applied.count(dep))
        throw MigrationError("Historial de esquema incoherente: " + step->ref().label() + " está aplicado y " +
                             dep.label() + ", del que depende, no");
    }
    apply_step_state(*step, state);
  }
  // A separate copy, because apply_one needs `state` to start from what is applied, not from the
  // rehearsed result.
  SchemaState dry = state;
  for (const Step* step : wanted) {
    if (!applied.count(step->ref())) apply_step_state(*step, dry);
  }

  std::vector<StepRef> done;
  for (const Step* step : wanted) {
    if (applied.count(step->ref())) continue;
    apply_one(conn, *step, state);
    done.push_back(step->ref());
    // The step is already committed here; if the callback throws, it stays applied and the later
    // ones do not run.
    if (on_applied) on_applied(*step);
  }
  return done;
}

std::vector<std::string> show_migrations(db::Connection& conn, const ChainRegistry& chains,
                                         const std::vector<std::string>& apps) {
  // All names are checked first, so one unknown application fails the whole call.
  for (const auto& app : apps) {
    if (!chains.find(app)) throw MigrationError("La aplicación «" + app + "» no tiene pasos de esquema");
  }
  std::vector<const Chain*> shown;
  for (const auto& chain : chains.chains()) {
    if (apps.empty() || std::find(apps.begin(), apps.end(), chain.app) != apps.end()) shown.push_back(&chain);
  }
  std::sort(shown.begin(), shown.end(), [](const Chain* a, const Chain* b) { return a->app < b->app; });

  // Without a record table this set is empty and every step shows as pending. Recorded steps that
  // no chain contains are not listed, since the lines come from the chains.
  const std::set<StepRef> applied = applied_steps(conn);
  std::vector<std::string> lines;
  for (const Chain* chain : shown) {
    lines.push_back(chain->app);
    if (chain->steps.empty()) lines.push_back(" (no migrations)");
    for (const auto& step : chain->steps)
      lines.push_back(std::string(applied.count(step.ref()) ? " [X] " : " [ ] ") + step.name);
  }
  return lines;
}

}  // namespace vel::core::migrations
