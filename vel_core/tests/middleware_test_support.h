#pragma once
// A database with the platform tables (users, sessions), the user record
// routed to it, settings for the standard pipeline and a small route table,
// for the middleware_* and auth_* tests. PostgreSQL cases run when
// VEL_TEST_PG_DSN is set.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vel_core/auth/auth.h"
#include "vel_core/db/db.h"
#include "vel_core/http/router.h"
#include "vel_core/middleware/pipeline.h"
#include "vel_core/middleware/web_test_client.h"
#include "vel_core/migrations/platform_chains.h"
#include "vel_core/migrations/runner.h"
#include "vel_core/settings.h"
#include "vel_core/tests/db_test_support.h"

namespace mwtest {

using namespace vel::core;
using db::dbtest::TestEngine;
using nlohmann::json;

// Settings of a plain deployment served as "testserver"; fast password hashes.
inline json test_settings(const std::string& alias) {
  return {{"DEBUG", false},
          {"SECRET_KEY", "clave-de-pruebas"},
          {"ALLOWED_HOSTS", {"testserver"}},
          {"PASSWORD_ITERATIONS", 1000},
          {"DATABASES", {{alias, {{"ATOMIC_REQUESTS", true}}}}}};
}

inline http::TestClientOptions client_options(bool secure, std::string host = "testserver") {
  http::TestClientOptions o;
  o.secure = secure;
  o.host = std::move(host);
  return o;
}

// The application: standard pipeline around `routes`.
inline http::Handler make_app(const http::Routes& routes, middleware::PipelineOptions options = {}) {
  auto router = std::make_shared<const http::Router>(routes);
  options.router = router;
  return middleware::standard_pipeline(settings(), std::move(options)).build([router](http::Request& r) {
    return router->dispatch(r);
  });
}

class WebDb : public ::testing::TestWithParam<TestEngine> {
 protected:
  void SetUp() override {
    if (GetParam() == TestEngine::postgresql && !db::dbtest::pg_dsn())
      GTEST_SKIP() << "VEL_TEST_PG_DSN no está definida";
    db_ = std::make_unique<db::dbtest::TestDatabase>(GetParam());
    const std::string a = db_->alias();
    db::set_router([a](std::string_view, db::Operation) { return a; });
    migrations::ChainRegistry chains;
    migrations::add_platform_chains(chains);
    migrations::migrate(db_->conn(), chains);
    auth::register_user_record();
    install(test_settings(a));
  }
  void TearDown() override {
    settings_.reset();
    db::set_router(nullptr);
    db_.reset();
  }

  // Replaces the installed settings with test_settings() patched by `extra`.
  void install(json values) {
    settings_.reset();
    settings_ = std::make_unique<ScopedSettings>(Settings(std::move(values)));
  }
  void install_patch(const json& extra) {
    json values = test_settings(alias());
    values.merge_patch(extra);
    install(std::move(values));
  }

  const std::string& alias() const { return db_->alias(); }
  db::Connection& conn() const { return db_->conn(); }

  // The standard pipeline with the sessions on this test's database.
  http::Handler app(const http::Routes& routes, middleware::PipelineOptions options = {}) const {
    options.session_alias = alias();
    return make_app(routes, std::move(options));
  }

  middleware::WebTestClient client(const http::Handler& app, bool secure = false) const {
    return middleware::WebTestClient(app, client_options(secure), alias());
  }

  auth::User make_user(const std::string& username, const std::string& password, bool active = true) const {
    auth::User u;
    u.username = username;
    u.set_password(password);
    u.is_active = active;
    u.save();
    return u;
  }

  std::unique_ptr<db::dbtest::TestDatabase> db_;
  std::unique_ptr<ScopedSettings> settings_;
};

#define VEL_WEB_INSTANTIATE(Suite)                                                                                 \
  INSTANTIATE_TEST_SUITE_P(Engines, Suite,                                                                         \
                           ::testing::Values(::mwtest::TestEngine::sqlite_file, ::mwtest::TestEngine::postgresql), \
                           ::vel::core::db::dbtest::param_name)

}  // namespace mwtest
