/*
 * Ties a signed-in user to the session through two stored texts, an id and a hash, and to the
 * request through one attribute. login() writes both texts; on later requests the middleware reads
 * them back through user_from_session() and sets the attribute. current_user() only reads that
 * attribute, so the middleware has to run before handlers that depend on it.
 */
#include "vel_core/auth/auth.h"

#include <charconv>

#include "vel_core/auth/password.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/middleware/sessions.h"

namespace vel::core::auth {

namespace {

constexpr std::string_view kAttribute = "user";
using UserPtr = std::shared_ptr<const User>;

// Accepts only a whole non-negative decimal: "42" gives 42, while "42x" stops early and "-1" has a
// sign, so both give nothing, as does a number beyond 64 bits.
std::optional<std::int64_t> parse_id(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  std::int64_t id = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty() || s.front() == '-') return std::nullopt;
  return id;
}

void set_request_user(http::Request& request, UserPtr user) {
  request.attributes.set(std::string(kAttribute), std::move(user));
}

}  // namespace

std::optional<User> authenticate(std::string_view username, std::string_view password) {
  std::optional<User> user = User::objects().filter({{"username", username}}).first();
  if (!user) {
    dummy_password_check(password);
    return std::nullopt;
  }
  if (!user->check_password(password) || !user->is_active.get()) return std::nullopt;
  return user;
}

std::optional<User> user_from_session(sessions::Session& session) {
  const auto id = parse_id(session.get(kSessionUserId));
  if (!id) return std::nullopt;
  std::optional<User> user = User::objects().filter({{"pk", *id}}).first();
  if (!user || !user->is_active.get()) return std::nullopt;
  const nlohmann::json stored = session.get(kSessionUserHash);
  // A missing hash counts as a mismatch, so a session holding only an id is emptied too.
  if (!stored.is_string() || !constant_time_equals(stored.get_ref<const std::string&>(), user->session_auth_hash())) {
    session.flush();
    return std::nullopt;
  }
  return user;
}

void login(http::Request& request, User& user) {
  sessions::Session& session = middleware::session(request);
  const std::string hash = user.session_auth_hash();
  if (session.contains(kSessionUserId)) {
    const auto current = parse_id(session.get(kSessionUserId));
    const nlohmann::json stored = session.get(kSessionUserHash, "");
    const bool same_hash = stored.is_string() && constant_time_equals(stored.get_ref<const std::string&>(), hash);
    // An unreadable id is an empty optional, which differs from every id, so that session is
    // flushed too.
    if (current != user.id.get() || !same_hash) {
      // Never reuse another user's session.
      session.flush();
    } else {
      session.cycle_key();
    }
  } else {
    session.cycle_key();
  }
  session.set(std::string(kSessionUserId), std::to_string(user.id.get()));
  session.set(std::string(kSessionUserHash), hash);
  middleware::rotate_csrf_token(request);
  user.last_login = Instant::now();
  user.save({.update_fields = {"last_login"}});
  // The request gets its own copy, made after the save, so it carries the new last_login and later
  // changes to `user` do not reach it.
  set_request_user(request, std::make_shared<const User>(user));
}

void logout(http::Request& request) {
  middleware::session(request).flush();
  set_request_user(request, nullptr);
}

const User* current_user(const http::Request& request) {
  const UserPtr* user = request.attributes.get<UserPtr>(kAttribute);
  // Two cases end up as null: no attribute set yet, and an attribute holding a null pointer for an
  // anonymous request.
  return user ? user->get() : nullptr;
}

http::Middleware authentication_middleware() {
  return [](http::Request& request, const http::Handler& next) {
    sessions::Session& session = middleware::session(request);
    std::optional<User> user = user_from_session(session);
    set_request_user(request, user ? std::make_shared<const User>(std::move(*user)) : nullptr);
    return next(request);
  };
}

}  // namespace vel::core::auth
