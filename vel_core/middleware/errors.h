#pragma once
// What a request gets when something goes wrong, and the per-request
// transaction.
//
// The view guard, innermost in the pipeline, runs the view inside one
// transaction on every database alias whose ATOMIC_REQUESTS is true
// (committed when the view returns, rolled back when it throws) and turns
// exceptions into answers. Every request, whatever its method, starts in a
// read transaction (deferred on SQLite), so it takes the database's write
// lock only at its first write: what a view does before writing (reading,
// hashing a password, re-encoding an uploaded image) never holds it. If the
// engine refuses that late write with a serialization failure (another
// connection wrote first), the whole view is rolled back and run once more
// in a write transaction, which waits for the lock from its start.
// The answers:
//   core::PermissionDenied  → the 403 page
//   core::NotFound          → the 404 page
//   http::BadRequest        → 400 with its message
//   anything else           → the 500 page, which shows nothing of the error;
//                             the exception's type and text are logged.
// The error guard, outermost, does the same for exceptions of the
// middleware themselves, so nothing escapes to the server.
//
// Pages come from the renderer the web layer plugs in (templates such as
// "vel_ui/403.html"); without one, or when it fails or declines, from
// minimal built-in Spanish pages.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/http/handler.h"
#include "vel_core/settings.h"

namespace vel::core::middleware {

// The page for `status` (403, 404 or 500); `message` is the error's own
// text for 403 and 404 (meant for the user, may be empty) and always empty
// for 500. Nothing: use the built-in page.
using ErrorPageRenderer =
    std::function<std::optional<http::Response>(http::Request&, int status, std::string_view message)>;

// The answer for `status`: the renderer's page, else the built-in one.
http::Response error_response(http::Request& request, int status, std::string_view message,
                              const ErrorPageRenderer& renderer);

// The answer for the exception being handled (call inside a catch block).
http::Response response_for_current_exception(http::Request& request, const ErrorPageRenderer& renderer);

// The aliases of DATABASES whose ATOMIC_REQUESTS is true.
std::vector<std::string> atomic_request_aliases(const Settings& s);

http::Middleware view_guard_middleware(std::vector<std::string> atomic_aliases, ErrorPageRenderer renderer);
http::Middleware error_guard_middleware(ErrorPageRenderer renderer);

}  // namespace vel::core::middleware
