#pragma once
// TenantMiddleware: the request's profile, workshop and current workshop
// (tenant context) from the signed-in user. Placed after the authentication
// middleware.
//
// On every request the request's profile is first set to none. For a
// signed-in user, the profile whose `user` is that user counts only when it
// exists, is active and is live; it is then read again together with its
// workshop in one query through `todos`, again requiring active and live.
// With a profile, the request's workshop becomes the profile's (as stored,
// even a tombstone) and the current workshop its id; without one, the
// request has no workshop and no current workshop is set. Any error while
// reading means no profile: the middleware never fails a request. The
// current workshop held before comes back once the response is produced,
// or when an exception passes through.
#include <memory>

#include "vel_core/http/handler.h"
#include "vel_domain/models/perfil.h"
#include "vel_domain/models/taller.h"

namespace vel::domain {

core::http::Middleware tenant_middleware();

// The request's profile, or null (no signed-in user, no live active
// profile, or before the middleware).
const PerfilUsuario* request_perfil(const core::http::Request& request);
// The request's workshop, or null when the request has no profile.
const Taller* request_taller(const core::http::Request& request);

// The live, active profile of a framework user with its workshop, read as
// the middleware reads it; none when there is none or on any error.
struct PerfilConTaller {
  std::shared_ptr<const PerfilUsuario> perfil;
  std::shared_ptr<const Taller> taller;
};
std::optional<PerfilConTaller> perfil_activo(std::int64_t user_id);

}  // namespace vel::domain
