/*
 * Implements row access and the nesting of transactions shared by the engines. enter_atomic opens
 * a transaction at depth 0 and a savepoint at deeper levels, with one hook list per level.
 * exit_atomic closes the innermost level: a released savepoint passes its hooks outwards, a
 * rolled-back level loses them, and the outermost COMMIT runs what remains. The engine supplies
 * control() and reports through transaction_failed() whether it has abandoned the transaction.
 */
#include "vel_core/db/connection.h"

#include <stdexcept>

#include "vel_core/db/errors.h"
#include "vel_core/log.h"

namespace vel::core::db {

std::size_t RowView::size() const noexcept { return result_->column_count(); }

const Value& RowView::operator[](std::size_t column) const noexcept { return result_->at(index_, column); }

const Value& RowView::operator[](std::string_view column) const {
  const int i = result_->column_index(column);
  if (i < 0) throw std::out_of_range("No hay ninguna columna \"" + std::string(column) + "\" en el resultado");
  return result_->at(index_, static_cast<std::size_t>(i));
}

std::vector<Value> RowView::to_vector() const {
  std::vector<Value> out;
  out.reserve(size());
  for (std::size_t c = 0; c < size(); ++c) out.push_back((*this)[c]);
  return out;
}

int Result::column_index(std::string_view name) const noexcept {
  // With repeated column names, the first one wins.
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i] == name) return static_cast<int>(i);
  return -1;
}

std::string Connection::savepoint_name(int level) const { return "vel_sp_" + std::to_string(level); }

void Connection::drop_transaction() noexcept {
  depth_ = 0;
  hooks_.clear();
  after_transaction();
}

void Connection::enter_atomic(TxMode mode) {
  if (depth_ == 0) {
    before_outermost_begin();
    control(dialect().begin_sql(mode));
  } else {
    control("SAVEPOINT " + savepoint_name(depth_));
  }
  // The level is counted only after its SQL succeeded, so a BEGIN or SAVEPOINT that throws leaves
  // depth and hooks matched.
  ++depth_;
  hooks_.emplace_back();
}

void Connection::exit_atomic(bool success) {
  if (depth_ == 0) throw std::logic_error("exit_atomic sin transacción abierta");
  auto log_failure = [](const char* what, const std::exception& e) {
    log::error_exc(log::get("vel.db"), what, e);
  };
  // Both states are read before any further SQL, so a ROLLBACK issued below cannot change the
  // answer.
  const bool failed = transaction_failed();
  const bool restart = failed && transaction_must_restart();
  const auto throw_aborted = [&] {
    if (restart)
      throw SerializationError(dialect().name(), "",
                               "La transacción perdió el bloqueo de escritura frente a otra conexión; hay que "
                               "repetirla");
    throw DatabaseError(dialect().name(), engine() == Engine::postgresql ? "25P02" : "",
                        "La transacción se anuló por un error anterior; no se ha confirmado ningún cambio");
  };

  if (depth_ == 1) {
    if (!success) {
      try {
        control("ROLLBACK");
      } catch (const std::exception& e) {
        // If the engine had already abandoned the transaction, a refused ROLLBACK is no news and
        // is not logged.
        if (!failed) log_failure("No se pudo deshacer la transacción", e);
      }
      drop_transaction();
      return;
    }
    if (failed) {
      // Committing now would report success for writes the engine has
      // already thrown away (PostgreSQL turns such a COMMIT into a ROLLBACK).
      try {
        control("ROLLBACK");
      } catch (const std::exception&) {
      }
      drop_transaction();
      throw_aborted();
    }
    try {
      control("COMMIT");
    } catch (...) {
      // A refused COMMIT (busy, deferred constraint) leaves the transaction
      // open on SQLite: end it so the connection is clean.
      try {
        control("ROLLBACK");
      } catch (const std::exception&) {
      }
      drop_transaction();
      throw;
    }
    // The hooks are moved out before drop_transaction clears the lists, and run at depth 0. A hook
    // that calls on_commit therefore has its function run at once, and one that enters a
    // transaction opens a new outermost one.
    std::vector<std::function<void()>> hooks = std::move(hooks_.front());
    drop_transaction();
    run_hooks(hooks);
    return;
  }

  // Matches the name given on entry: the savepoint opened at depth 1 is vel_sp_1, and depth_ is 2
  // by now.
  const std::string sp = savepoint_name(depth_ - 1);
  auto pop = [&] {
    hooks_.pop_back();
    --depth_;
  };
  auto roll_back_savepoint = [&](bool quiet) {
    try {
      control("ROLLBACK TO SAVEPOINT " + sp);
      // ROLLBACK TO undoes the work but keeps the savepoint itself, so it has to be released as
      // well.
      control("RELEASE SAVEPOINT " + sp);
    } catch (const std::exception& e) {
      if (!quiet) log_failure("No se pudo deshacer el punto de guardado", e);
    }
  };
  if (!success) {
    roll_back_savepoint(failed);
    pop();
    return;
  }
  if (failed) {
    roll_back_savepoint(true);
    pop();
    throw_aborted();
  }
  try {
    control("RELEASE SAVEPOINT " + sp);
  } catch (...) {
    roll_back_savepoint(true);
    pop();
    throw;
  }
  // The savepoint's hooks now belong to the enclosing level.
  std::vector<std::function<void()>> inner = std::move(hooks_.back());
  pop();
  auto& outer = hooks_.back();
  // Appending after the outer level's earlier hooks keeps them in the order they were registered.
  for (auto& fn : inner) outer.push_back(std::move(fn));
}

void Connection::on_commit(std::function<void()> fn) {
  if (depth_ == 0) {
    std::vector<std::function<void()>> now;
    now.push_back(std::move(fn));
    run_hooks(now);
    return;
  }
  hooks_.back().push_back(std::move(fn));
}

void Connection::run_hooks(std::vector<std::function<void()>>& hooks) noexcept {
  // The data is already committed: a failing hook is reported and the rest
  // still run.
  for (auto& fn : hooks) {
    try {
      fn();
    } catch (const std::exception& e) {
      log::error_exc(log::get("vel.db"), "Falló una acción posterior a la confirmación", e);
    } catch (...) {
      if (auto lg = log::get("vel.db")) lg->error("Falló una acción posterior a la confirmación");
    }
  }
}

}  // namespace vel::core::db
