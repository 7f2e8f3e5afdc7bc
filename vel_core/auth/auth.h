#pragma once
// Signing users in and out, and the request's user.
//
// The session holds "_auth_user_id" (the user's id as text) and
// "_auth_user_hash" (User::session_auth_hash()). On every request the
// authentication middleware loads that user; a session whose hash no longer
// matches the user's current password hash is flushed (so a password change
// signs out the user's other sessions), and an inactive or missing user is
// anonymous.
#include <memory>
#include <optional>
#include <string_view>

#include "vel_core/auth/user.h"
#include "vel_core/http/handler.h"
#include "vel_core/sessions/session.h"

namespace vel::core::auth {

inline constexpr std::string_view kSessionUserId = "_auth_user_id";
inline constexpr std::string_view kSessionUserHash = "_auth_user_hash";

// The active user with that user name (exact) and password, or nothing. An
// unknown user name still costs one full password verification.
std::optional<User> authenticate(std::string_view username, std::string_view password);

// Signs `user` in on this request: a session of another user is emptied,
// otherwise the session moves to a new key (so a key planted beforehand is
// never the signed-in one); the id and hash are stored, the CSRF token is
// rotated and last_login is updated. Needs the session and CSRF middleware.
void login(http::Request& request, User& user);
// Ends the session (its row is deleted) and makes the request anonymous.
void logout(http::Request& request);

// The request's user, or null when anonymous (or before the middleware).
const User* current_user(const http::Request& request);
inline bool is_authenticated(const http::Request& request) { return current_user(request) != nullptr; }

// Sets the request's user from its session; after the session middleware.
http::Middleware authentication_middleware();

// The user a session belongs to, with the hash rule above (a mismatching
// session is flushed). For the middleware and for code without a request.
std::optional<User> user_from_session(sessions::Session& session);

}  // namespace vel::core::auth
