#pragma once
// Transactions as scoped blocks.
//
//   {
//     db::Atomic tx;                 // BEGIN IMMEDIATE on SQLite, BEGIN on PostgreSQL
//     conn.execute(...);
//     {
//       db::Atomic inner;            // SAVEPOINT
//       ...                          // an exception here rolls back to the savepoint
//     }                              // RELEASE
//   }                                // COMMIT, then the on-commit hooks
//
// A block commits (or releases its savepoint) when left normally and rolls
// back when left by an exception, which then goes on. A refused commit throws
// from the end of the block, after rolling back.
//
// On PostgreSQL an error inside a block spoils the whole transaction until
// its savepoint is rolled back: catch errors of statements expected to fail
// outside a nested Atomic around them, never inside the same block. A block
// whose transaction the engine has already abandoned does not commit; it
// throws DatabaseError instead.
#include <exception>
#include <functional>
#include <string_view>
#include <type_traits>

#include "vel_core/db/registry.h"

namespace vel::core::db {

class Atomic {
 public:
  explicit Atomic(std::string_view alias = "default", TxMode mode = TxMode::write);
  ~Atomic() noexcept(false);
  Atomic(const Atomic&) = delete;
  Atomic& operator=(const Atomic&) = delete;

  Connection& connection() const noexcept { return *conn_; }

 private:
  Connection* conn_;
  int uncaught_;
};

// Runs fn() (or fn(connection)) inside an Atomic block and returns its result.
template <class F>
decltype(auto) atomic(std::string_view alias, F&& fn, TxMode mode = TxMode::write) {
  Atomic tx(alias, mode);
  if constexpr (std::is_invocable_v<F, Connection&>) {
    return std::forward<F>(fn)(tx.connection());
  } else {
    return std::forward<F>(fn)();
  }
}

// Whether this thread has a transaction open on the alias.
bool in_transaction(std::string_view alias = "default");

// Runs fn once the outermost transaction of the alias commits; dropped if
// the transaction, or the savepoint it was registered in, rolls back. Outside
// a transaction it runs at once. A hook that throws is logged; the rest run.
void on_commit(std::function<void()> fn, std::string_view alias = "default");

}  // namespace vel::core::db
