#pragma once
// Small middleware of the standard pipeline: append-slash, partial-page
// request detection and frame options.
#include <memory>

#include "vel_core/http/router.h"

namespace vel::core::middleware {

// A 404 for a path without its final slash becomes the router's 301 to the
// path with it (Router::slash_redirect: GET and HEAD only, when only the
// slashed path resolves). Without a router it passes everything through.
http::Middleware common_middleware(std::shared_ptr<const http::Router> router);

// Marks partial-page requests: the header HX-Request exactly "true".
http::Middleware htmx_middleware();
// Whether the request is a partial-page request (false before the middleware).
bool is_htmx(const http::Request& request);
// Sends the browser to `url`: for a partial-page request 401 with an empty
// body and HX-Redirect (the page script then loads the whole page there),
// otherwise a 302.
http::Response htmx_aware_redirect(const http::Request& request, std::string_view url);

// X-Frame-Options: DENY on every response, unless the view set the header
// itself or called frame_options_exempt().
http::Middleware frame_options_middleware();
void frame_options_exempt(http::Response& response);

}  // namespace vel::core::middleware
