/*
 * Composes a list of middleware and an endpoint into one nested handler.
 */
#include "vel_core/http/handler.h"

namespace vel::core::http {

Pipeline& Pipeline::use(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  return *this;
}

Handler Pipeline::build(Handler endpoint) const {
  Handler next = std::move(endpoint);
  // Wrapping goes from last to first: with A and B added, the result is A(B(endpoint)), so A sees
  // the request first.
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) {
    next = [mw = *it, inner = std::move(next)](Request& request) { return mw(request, inner); };
  }
  return next;
}

}  // namespace vel::core::http
