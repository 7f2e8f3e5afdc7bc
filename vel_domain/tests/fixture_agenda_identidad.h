/*
 * Prepares the surroundings of a domain test, once per engine parameter, for suites that derive
 * from the fixture and instantiate it over TestEngine. SetUp opens the database and routes every
 * model to it before creating tables, then applies the settings and saves the first workshop.
 * TearDown clears the router before dropping the database, and also runs after a skip, when the
 * pointers are still null.
 */
#pragma once
// A fresh database per test with the domain tables and the authentication
// user table, one workshop, and fast password hashes.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "vel_core/auth/user.h"
#include "vel_core/context.h"
#include "vel_core/db/db.h"
#include "vel_core/settings.h"
#include "vel_core/tests/db_test_support.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"
#include "vel_domain/tenancy.h"

namespace vel::domain::testing_support {

namespace db = core::db;
using db::dbtest::TestEngine;

class DominioDb : public ::testing::TestWithParam<TestEngine> {
 protected:
  void SetUp() override {
    if (GetParam() == TestEngine::postgresql && !db::dbtest::pg_dsn())
      GTEST_SKIP() << "VEL_TEST_PG_DSN no está definida";
    register_records();
    db_ = std::make_unique<db::dbtest::TestDatabase>(GetParam());
    const std::string a = db_->alias();
    db::set_router([a](std::string_view, db::Operation) { return a; });
    orm::create_tables({&core::auth::register_user_record()}, a);
    orm::create_tables(domain_metas(), a);
    settings_ = std::make_unique<core::ScopedSettings>(core::Settings(nlohmann::json{{"PASSWORD_ITERATIONS", 1000}}));
    // Strict tenancy stays on for the test bodies, and the workshop itself is saved under it.
    core::context::set_tenant_strict_override(true);
    taller_ = taller("Talleres Uno");
  }
  void TearDown() override {
    core::context::set_tenant_strict_override(std::nullopt);
    settings_.reset();
    db::set_router(nullptr);
    db_.reset();
  }

  // Every workshop gets the same tax number, so tell them apart by name or id.
  static Taller taller(const std::string& nombre) {
    Taller t;
    t.nombre_comercial = nombre;
    t.razon_social = nombre + " S.L.";
    t.nif = "B00000001";
    t.save();
    return t;
  }

  std::unique_ptr<db::dbtest::TestDatabase> db_;
  std::unique_ptr<core::ScopedSettings> settings_;
  Taller taller_;
};

}  // namespace vel::domain::testing_support
