// Signing in and out through the pipeline on each engine: credentials, a new
// session key at sign-in, the end of other sessions when the password
// changes, inactive users, and the test client's forced sign-in.
#include <gtest/gtest.h>

#include "vel_core/auth/auth.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/middleware/sessions.h"
#include "vel_core/tests/middleware_test_support.h"

namespace mwtest {
namespace {

// Each test gets a small site: "" tells who is signed in, "entrar/" checks the form and signs in,
// "salir/" signs out. The replies are plain texts, so a test can read the state of the session
// from the body.
class Login : public WebDb {
 protected:
  void SetUp() override {
    WebDb::SetUp();
    // A skip in the base SetUp() returns only from that function, so it has to be tested here
    // before anything is set up.
    if (IsSkipped()) return;
    routes_.add("", [](http::Request& r) {
      const auth::User* u = auth::current_user(r);
      return http::Response::text(u ? "usuario " + u->username.get() : "anónimo");
    });
    routes_.add("entrar/", [](http::Request& r) {
      auto user = auth::authenticate(r.form.get("usuario", ""), r.form.get("password", ""));
      if (!user) return http::Response::text("credenciales incorrectas");
      auth::login(r, *user);
      // Asks for the user again within the same request, so the reply shows that login() takes
      // effect at once and not just from the next request.
      return http::Response::text("dentro " + auth::current_user(r)->username.get());
    });
    routes_.add("salir/", [](http::Request& r) {
      auth::logout(r);
      return http::Response::text(auth::is_authenticated(r) ? "sigue" : "fuera");
    });
    app_ = app(routes_);
  }

  http::Response sign_in(middleware::WebTestClient& c, const std::string& user, const std::string& password) {
    return c.post("/entrar/", {{"usuario", user}, {"password", password}}, {.csrf = true});
  }

  // Looks at the stored sessions directly, which lets a test tell a deleted session from one that
  // is merely no longer accepted.
  sessions::SessionStore store() const { return sessions::SessionStore(alias()); }

  http::Routes routes_;
  http::Handler app_;
};

TEST_P(Login, AuthenticateChecksNameActivityAndPassword) {
  make_user("ana", "clave-buena");
  make_user("baja", "clave-buena", false);
  auth::User sin = make_user("sinclave", "x");
  // Pairs with the "sinclave" case below: a user without a usable password must not get in with an
  // empty one.
  sin.set_unusable_password();
  sin.save();
  struct Case {
    const char* username;
    const char* password;
    bool ok;
  };
  // Each refusal has its own cause: wrong password, different letter case in the name, unknown
  // user, inactive user with the right password, unusable password, and empty password.
  const Case cases[] = {{"ana", "clave-buena", true},
                        {"ana", "clave-mala", false},
                        {"Ana", "clave-buena", false},
                        {"nadie", "clave-buena", false},
                        {"baja", "clave-buena", false},
                        {"sinclave", "", false},
                        {"ana", "", false}};
  for (const auto& c : cases) {
    const auto user = auth::authenticate(c.username, c.password);
    EXPECT_EQ(user.has_value(), c.ok) << c.username << " / " << c.password;
    if (user) {
      EXPECT_EQ(user->username.get(), c.username);
    }
  }
}

TEST_P(Login, SignInMovesTheSessionToANewKeyAndRotatesTheCsrfSecret) {
  const auth::User ana = make_user("ana", "clave-buena");
  auto c = client(app_);
  // A session the visitor already had (or one planted in the browser).
  const std::string planted = store().create({{"carrito", 3}});
  c.raw().cookies()[std::string(middleware::kSessionCookie)] = planted;
  // Gives the client a CSRF cookie before signing in, so there is a value to compare with
  // afterwards.
  c.post("/", {}, {.csrf = true});
  const std::string csrf_before = c.csrf_cookie().value();

  EXPECT_EQ(sign_in(c, "ana", "clave-mala").body, "credenciales incorrectas");
  // A failed attempt must change neither the session key nor the CSRF secret.
  EXPECT_EQ(c.session_key().value(), planted);
  EXPECT_EQ(c.csrf_cookie().value(), csrf_before);

  const http::Response r = sign_in(c, "ana", "clave-buena");
  EXPECT_EQ(r.body, "dentro ana");
  const std::string key = c.session_key().value();
  EXPECT_NE(key, planted);
  EXPECT_EQ(store().load(planted), std::nullopt);  // the old key loads nothing
  // What the visitor had gathered moves along to the new key.
  EXPECT_EQ(store().load(key)->value("carrito", 0), 3);
  EXPECT_NE(c.csrf_cookie().value(), csrf_before);
  EXPECT_EQ(c.get("/").body, "usuario ana");
  EXPECT_TRUE(auth::User::objects().filter({{"pk", ana.id.get()}}).get().last_login.get().has_value());

  // The planted key itself no longer signs anyone in.
  auto other = client(app_);
  other.raw().cookies()[std::string(middleware::kSessionCookie)] = planted;
  EXPECT_EQ(other.get("/").body, "anónimo");
}

// Unlike an anonymous visitor's session, one that belongs to another user is not carried on: the
// key changes and Ana's old key loads nothing.
TEST_P(Login, SignInAsAnotherUserStartsAnEmptySession) {
  make_user("ana", "a");
  make_user("luis", "l");
  auto c = client(app_);
  sign_in(c, "ana", "a");
  c.post("/", {}, {.csrf = true});
  const std::string ana_key = c.session_key().value();
  EXPECT_EQ(sign_in(c, "luis", "l").body, "dentro luis");
  EXPECT_NE(c.session_key().value(), ana_key);
  EXPECT_EQ(store().load(ana_key), std::nullopt);
  EXPECT_EQ(c.get("/").body, "usuario luis");
}

TEST_P(Login, SignOutEndsTheSession) {
  make_user("ana", "a");
  auto c = client(app_);
  sign_in(c, "ana", "a");
  const std::string key = c.session_key().value();
  const http::Response r = c.post("/salir/", {}, {.csrf = true});
  EXPECT_EQ(r.body, "fuera");
  // ASSERT stops the test here when the cookie is absent; the next line dereferences the pointer.
  ASSERT_NE(r.cookie(middleware::kSessionCookie), nullptr);
  EXPECT_EQ(r.cookie(middleware::kSessionCookie)->max_age, 0);  // deleted
  EXPECT_EQ(store().load(key), std::nullopt);
  EXPECT_EQ(c.get("/").body, "anónimo");
}

TEST_P(Login, ChangingThePasswordSignsOutOtherSessions) {
  auth::User ana = make_user("ana", "vieja");
  auto laptop = client(app_);
  auto phone = client(app_);
  sign_in(laptop, "ana", "vieja");
  // One session comes from the form and the other from the forced sign-in, so both kinds are shown
  // to end with the password.
  phone.force_login(ana);
  const std::string phone_key = phone.session_key().value();
  EXPECT_EQ(laptop.get("/").body, "usuario ana");
  EXPECT_EQ(phone.get("/").body, "usuario ana");

  ana.set_password("nueva");
  ana.save();
  EXPECT_EQ(laptop.get("/").body, "anónimo");
  EXPECT_EQ(phone.get("/").body, "anónimo");
  // Looked up after the phone's request, so the test does not settle whether saving the password
  // or that request removes the session.
  EXPECT_EQ(store().load(phone_key), std::nullopt);  // flushed, not just ignored
  EXPECT_EQ(sign_in(phone, "ana", "vieja").body, "credenciales incorrectas");
  EXPECT_EQ(sign_in(phone, "ana", "nueva").body, "dentro ana");
  EXPECT_EQ(phone.get("/").body, "usuario ana");
}

TEST_P(Login, InactiveOrVanishedUsersAreAnonymous) {
  auth::User ana = make_user("ana", "a");
  auto c = client(app_);
  c.force_login(ana);
  EXPECT_EQ(c.get("/").body, "usuario ana");
  // The session and password stay as they were; the flag alone must make the next request
  // anonymous.
  ana.is_active = false;
  ana.save();
  EXPECT_EQ(c.get("/").body, "anónimo");

  // A session naming a user that does not exist, or a malformed id.
  for (const json& id : {json("999999"), json("abc"), json(7), json("-1")}) {
    // The ids are a user that does not exist, text that is no number, a JSON number in place of a
    // string, and a negative number. Each must give an anonymous page and not an error.
    const std::string key = store().create({{"_auth_user_id", id}, {"_auth_user_hash", "x"}});
    c.raw().cookies()[std::string(middleware::kSessionCookie)] = key;
    EXPECT_EQ(c.get("/").body, "anónimo") << id.dump();
  }
}

TEST_P(Login, SessionHashDependsOnPasswordAndSecretKey) {
  auth::User ana = make_user("ana", "a");
  const std::string hash = ana.session_auth_hash();
  EXPECT_EQ(hash.size(), 64u);
  // A copy of the user gives the same hash, so it depends on the stored values and not on the
  // object or the moment.
  EXPECT_EQ(hash, auth::User(ana).session_auth_hash());
  install_patch({{"SECRET_KEY", "otra-clave"}});
  EXPECT_NE(ana.session_auth_hash(), hash);
  // The settings go back first, so the last comparison differs from the first hash by the password
  // alone. No save is needed, as the hash comes from the object in memory.
  install_patch({});
  ana.set_password("b");
  EXPECT_NE(ana.session_auth_hash(), hash);
}

// TEST_P bodies run only for the parameters an instantiation supplies, so the fixture needs this
// line.
VEL_WEB_INSTANTIATE(Login);

}  // namespace
}  // namespace mwtest
