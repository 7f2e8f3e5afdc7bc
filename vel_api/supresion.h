#pragma once
// The sync-capture suppression flag: true while the writes in progress are
// applied synchronisation changes or seed data, so the change capture, the
// file-upload queue and the owner notices leave them alone. Local to the
// execution context: a thread started inside a block sees false.
#include <type_traits>
#include <utility>

#include "vel_core/context.h"

namespace vel::api {

bool outbox_suprimido() noexcept;

// Scope: the flag is true while the object lives; the previous value comes
// back when it ends, also by an exception.
class SuprimirOutbox {
 public:
  SuprimirOutbox() noexcept : token_(core::context::set_suppression(true)) {}
  ~SuprimirOutbox() { core::context::reset_suppression(token_); }
  SuprimirOutbox(const SuprimirOutbox&) = delete;
  SuprimirOutbox& operator=(const SuprimirOutbox&) = delete;

 private:
  core::context::SuppressionToken token_;
};

// Runs fn() with the flag set and returns its result.
template <class F>
decltype(auto) suprimir_outbox(F&& fn) {
  SuprimirOutbox scope;
  return std::forward<F>(fn)();
}

}  // namespace vel::api
