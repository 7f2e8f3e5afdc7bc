/*
 * Assembles the middleware in a fixed order, the first one added being the outermost. The order
 * carries dependencies: the messages middleware, for example, takes the session that the session
 * middleware attached.
 */
#include "vel_core/middleware/pipeline.h"

#include "vel_core/auth/auth.h"
#include "vel_core/middleware/basic.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/middleware/messages.h"
#include "vel_core/middleware/security.h"
#include "vel_core/middleware/sessions.h"

namespace vel::core::middleware {

http::Pipeline standard_pipeline(const Settings& settings, PipelineOptions options) {
  CsrfOptions csrf = csrf_options(settings);
  csrf.exempt_prefixes = std::move(options.csrf_exempt_prefixes);

  http::Pipeline p;
  // Passed as a copy because the view guard at the end needs the same renderer, and only that last
  // use may move it.
  p.use(error_guard_middleware(options.error_pages));
  p.use(security_middleware(security_options(settings)));
  // An empty slot is skipped rather than added as an empty callable.
  if (options.static_files) p.use(std::move(options.static_files));
  p.use(session_middleware(session_options(settings, std::move(options.session_alias))));
  p.use(common_middleware(std::move(options.router)));
  p.use(csrf_middleware(std::move(csrf)));
  p.use(auth::authentication_middleware());
  p.use(messages_middleware());
  if (options.tenant) p.use(std::move(options.tenant));
  p.use(htmx_middleware());
  p.use(frame_options_middleware());
  p.use(view_guard_middleware(atomic_request_aliases(settings), std::move(options.error_pages)));
  return p;
}

}  // namespace vel::core::middleware
