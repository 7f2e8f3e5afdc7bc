/*
 * Wraps the next handler with small steps that talk through attributes. The partial-page mark is
 * put on the request before the view runs, while the slash redirect and the frame header are
 * decided on the response coming back.
 */
#include "vel_core/middleware/basic.h"

namespace vel::core::middleware {

namespace {

constexpr std::string_view kHtmx = "htmx";
constexpr std::string_view kFrameExempt = "xframe_options_exempt";

}  // namespace

http::Middleware common_middleware(std::shared_ptr<const http::Router> router) {
  return [router = std::move(router)](http::Request& request, const http::Handler& next) {
    http::Response response = next(request);
    if (response.status == 404 && router) {
      // Asked only after the 404, so a path that the view answers otherwise never costs a second
      // lookup.
      if (auto redirect = router->slash_redirect(request)) return std::move(*redirect);
    }
    return response;
  };
}

http::Middleware htmx_middleware() {
  return [](http::Request& request, const http::Handler& next) {
    const auto value = request.headers.get("HX-Request");
    request.attributes.set(std::string(kHtmx), value && *value == "true");
    return next(request);
  };
}

bool is_htmx(const http::Request& request) {
  // A null pointer means the middleware has not run, which counts as an ordinary request.
  const bool* flag = request.attributes.get<bool>(kHtmx);
  return flag != nullptr && *flag;
}

http::Response htmx_aware_redirect(const http::Request& request, std::string_view url) {
  if (!is_htmx(request)) return http::Response::redirect(url, 302);
  // A script's request follows a 302 by itself and would receive the target page as if it were the
  // fragment; a 401 reaches the page script with its header intact.
  http::Response response(401, "", "text/html; charset=utf-8");
  response.headers.set("HX-Redirect", url);
  return response;
}

http::Middleware frame_options_middleware() {
  return [](http::Request& request, const http::Handler& next) {
    http::Response response = next(request);
    // The mark lives on the response, so frame_options_exempt must be called on the very response
    // that travels back through here; a replacement built further in loses it.
    const bool* exempt = response.attributes.get<bool>(kFrameExempt);
    if (!response.headers.has("X-Frame-Options") && !(exempt && *exempt))
      response.headers.set("X-Frame-Options", "DENY");
    return response;
  };
}

void frame_options_exempt(http::Response& response) { response.attributes.set(std::string(kFrameExempt), true); }

}  // namespace vel::core::middleware
