#pragma once
// Views, middleware and their composition.
//
//   Pipeline p;
//   p.use(security).use(sessions).use(csrf);
//   Handler app = p.build(router);   // security runs first, the router last
//
// A middleware receives the request and the rest of the chain; it may answer
// by itself, change the request before calling next, or change the response
// next returns.
#include <functional>
#include <vector>

#include "vel_core/http/request.h"
#include "vel_core/http/response.h"

namespace vel::core::http {

using Handler = std::function<Response(Request&)>;
using Middleware = std::function<Response(Request&, const Handler& next)>;

class Pipeline {
 public:
  Pipeline() = default;
  explicit Pipeline(std::vector<Middleware> middleware) : middleware_(std::move(middleware)) {}

  // Appends a middleware; it runs after (inside) those added before it.
  Pipeline& use(Middleware middleware);
  // One handler running the middleware in order around the endpoint. The
  // chain is composed here, once, not on every request.
  Handler build(Handler endpoint) const;

 private:
  std::vector<Middleware> middleware_;
};

}  // namespace vel::core::http
