/*
 * Sets up one engine's database per test, routes all database operations to it and saves a
 * workshop for records to belong to. The router and the tenant override outlive a fixture, so
 * TearDown clears both, the router before the database it names. A derived fixture calls this
 * SetUp first, then checks IsSkipped.
 */
#pragma once
// A domain database for tests of the outside lookups and notices: the
// records' tables on one engine, a saved workshop, no strict tenant mode.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vel_core/context.h"
#include "vel_core/db/db.h"
#include "vel_core/tests/db_test_support.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"

namespace vel::domain::testing {

using core::db::dbtest::TestEngine;

class DomainDbTest : public ::testing::TestWithParam<TestEngine> {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves only this SetUp; TearDown still runs, with db_ null, which reset accepts.
    if (GetParam() == TestEngine::postgresql && !core::db::dbtest::pg_dsn())
      GTEST_SKIP() << "VEL_TEST_PG_DSN no está definida";
    register_records();
    db_ = std::make_unique<core::db::dbtest::TestDatabase>(GetParam());
    const std::string a = db_->alias();
    core::db::set_router([a](std::string_view, core::db::Operation) { return a; });
    orm::create_tables(domain_metas(), a);
    core::context::set_tenant_strict_override(false);
    taller_.nombre_comercial = "Talleres Uno";
    taller_.razon_social = "Talleres Uno S.L.";
    taller_.nif = "B00000001";
    taller_.save();
  }
  void TearDown() override {
    core::context::set_tenant_strict_override(std::nullopt);
    core::db::set_router(nullptr);
    db_.reset();
  }

  template <class T>
  T nuevo() {
    // Unsaved: the caller fills in the rest and saves.
    T r;
    r.taller = taller_.id.get();
    return r;
  }
  const std::string& alias() const { return db_->alias(); }

  std::unique_ptr<core::db::dbtest::TestDatabase> db_;
  Taller taller_;
};

using core::db::dbtest::param_name;

}  // namespace vel::domain::testing
