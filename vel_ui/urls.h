#pragma once
// The staff route table of vel_ui (namespace "vel_ui"), mounted at the root
// of every deployment, and the views that are not screens of their own.
//
// The health probe is the first route; then sign-in and sign-out, the help
// manual, the address suggestions, the branding settings, the about and
// legal pages with the first-run welcome, and the home page (the root). The other
// screens join this table as they are built, each wrapped in requiere_rol
// with its role set.
#include <memory>

#include "vel_core/http/router.h"
#include "vel_core/templates/engine.h"

namespace vel::ui {

// Liveness probe: always 200 "ok" as text/plain, any method; it touches
// neither the database nor the workshop, so it answers while they are down.
core::http::Response healthz(core::http::Request& request);

// Renders `name` inside its layout for the request, with the rendered context
// kept on the response under "context" and the template name under
// "template" (for tests and middleware). Context processors receive the
// request as an http::Request* (they may mark it, e.g. for the CSRF cookie).
core::http::Response render_page(const core::templates::Engine& engine, core::http::Request& request,
                                 std::string_view name, nlohmann::json context, int status = 200);

// The staff route table; its views render with `engine`.
core::http::Routes urls(std::shared_ptr<const core::templates::Engine> engine);

}  // namespace vel::ui
