#pragma once
// One database connection: SQLite or PostgreSQL behind the same calls.
//
// Callers write `?` placeholders (PostgreSQL's are rewritten to $1..$n) and
// pass the values separately; SQL is never built by pasting values. Each
// distinct SQL text is prepared once and kept in a per-connection cache.
//
// A Connection belongs to one thread: db::connection() hands every thread its
// own. Transactions are opened with db::Atomic (transaction.h), not here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/db/dialect.h"
#include "vel_core/db/value.h"

namespace vel::core::db {

class Result;

// One row of a Result: a view valid while the Result lives.
class RowView {
 public:
  RowView(const Result* result, std::size_t index) noexcept : result_(result), index_(index) {}

  std::size_t size() const noexcept;
  const Value& operator[](std::size_t column) const noexcept;
  // By column name; std::out_of_range when there is no such column.
  const Value& operator[](std::string_view column) const;
  std::vector<Value> to_vector() const;

 private:
  const Result* result_;
  std::size_t index_;
};

// The rows of a query, materialised row-major in one flat array of cells.
class Result {
 public:
  class iterator {
   public:
    using value_type = RowView;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Result* r, std::size_t i) : r_(r), i_(i) {}
    RowView operator*() const { return RowView(r_, i_); }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      auto old = *this;
      ++i_;
      return old;
    }
    bool operator==(const iterator&) const = default;

   private:
    const Result* r_ = nullptr;
    std::size_t i_ = 0;
  };

  Result() = default;
  explicit Result(std::vector<std::string> columns) : columns_(std::move(columns)) {}

  const std::vector<std::string>& columns() const noexcept { return columns_; }
  std::size_t column_count() const noexcept { return columns_.size(); }
  // Index of the named column, or -1.
  int column_index(std::string_view name) const noexcept;

  std::size_t size() const noexcept { return rows_; }
  bool empty() const noexcept { return rows_ == 0; }
  RowView operator[](std::size_t row) const noexcept { return RowView(this, row); }
  const Value& at(std::size_t row, std::size_t column) const noexcept {
    return cells_[row * columns_.size() + column];
  }
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, rows_); }

  // For the engines: rows are appended one cell at a time.
  void reserve_rows(std::size_t rows) { cells_.reserve(rows * columns_.size()); }
  template <class... Args>
  void emplace_cell(Args&&... args) {
    cells_.emplace_back(std::forward<Args>(args)...);
  }
  void end_row() noexcept { ++rows_; }

 private:
  std::vector<std::string> columns_;
  std::vector<Value> cells_;
  std::size_t rows_ = 0;
};

using Row = std::vector<Value>;

class Connection {
 public:
  Connection(std::string alias, const Dialect& dialect) : alias_(std::move(alias)), dialect_(&dialect) {}
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& alias() const noexcept { return alias_; }
  const Dialect& dialect() const noexcept { return *dialect_; }
  Engine engine() const noexcept { return dialect_->engine(); }

  // Runs one statement; returns the rows it inserted, updated or deleted (0
  // for anything else). Rows it returns (RETURNING) are discarded.
  virtual std::int64_t execute(std::string_view sql, Params params = {}) = 0;
  // Runs one statement and returns all its rows.
  virtual Result query(std::string_view sql, Params params = {}) = 0;
  // The first row, if any; the rest are not read.
  virtual std::optional<Row> query_one(std::string_view sql, Params params = {}) = 0;
  // The key of the last row inserted on this connection (SQLite: the rowid;
  // PostgreSQL: lastval() of the sequence or identity used last). Prefer
  // `... RETURNING id` through dialect().returning_id() and query_one().
  virtual std::int64_t last_insert_id() = 0;

  // Transactions, driven by db::Atomic.
  bool in_transaction() const noexcept { return depth_ > 0; }
  int transaction_depth() const noexcept { return depth_; }
  void enter_atomic(TxMode mode);
  // `success`: commit (outermost) or release (savepoint); otherwise roll back.
  // A failed commit rolls back and throws; a failed rollback is logged only.
  void exit_atomic(bool success);
  // Runs `fn` after the outermost commit, at once outside a transaction.
  void on_commit(std::function<void()> fn);
  // Whether this connection holds the database's write lock (SQLite, once
  // its transaction has written or began as a write one). PostgreSQL takes
  // no such lock: always false there.
  virtual bool holds_write_lock() const { return false; }

  // Runs each hook; one that throws is logged and the rest still run.
  static void run_hooks(std::vector<std::function<void()>>& hooks) noexcept;

 protected:
  // Runs transaction-control SQL without parameters.
  virtual void control(std::string_view sql) = 0;
  // Called before an outermost BEGIN: a chance to replace a stale connection.
  virtual void before_outermost_begin() {}
  // Whether the engine already abandoned the open transaction (SQLite after
  // an I/O or busy error rolls back by itself; PostgreSQL after any error
  // until rolled back), so committing would lose the writes silently.
  virtual bool transaction_failed() const = 0;
  // Whether the failed transaction has to run again from the start rather
  // than fail (a read transaction that lost the race for the write lock):
  // its end then throws SerializationError instead of DatabaseError.
  virtual bool transaction_must_restart() const { return false; }
  // Called once the transaction is over (committed or rolled back).
  virtual void after_transaction() {}

 private:
  std::string savepoint_name(int level) const;
  void drop_transaction() noexcept;

  std::string alias_;
  const Dialect* dialect_;
  int depth_ = 0;
  // One list per open level: [0] the outermost transaction, then savepoints.
  std::vector<std::vector<std::function<void()>>> hooks_;
};

}  // namespace vel::core::db
