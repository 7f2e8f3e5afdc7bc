#pragma once
// What the staff-form tests share: posted data, the first error of a field,
// and a database with the domain tables and two workshops, on each engine.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vel_core/context.h"
#include "vel_core/db/db.h"
#include "vel_core/forms/form.h"
#include "vel_core/http/request.h"
#include "vel_core/tests/db_test_support.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"

namespace vel::ui::formtest {

using core::db::dbtest::TestEngine;

inline core::http::MultiDict datos(std::vector<std::pair<std::string, std::string>> pares) {
  core::http::MultiDict d;
  for (auto& [k, v] : pares) d.add(k, v);
  return d;
}

inline std::string primer_error(core::forms::Form& f, std::string_view campo) {
  const auto& m = f.errors().messages(campo);
  return m.empty() ? std::string() : m.front();
}

// The domain's tables on a throw-away database of the engine, routed to, with
// the workshops "Talleres Uno" (uno_) and "Talleres Dos" (dos_); no strict
// tenant mode, so fixtures can write any workshop's rows.
class FormsDbBase : public ::testing::TestWithParam<TestEngine> {
 protected:
  void SetUp() override {
    if (GetParam() == TestEngine::postgresql && !core::db::dbtest::pg_dsn())
      GTEST_SKIP() << "VEL_TEST_PG_DSN no está definida";
    domain::register_records();
    db_ = std::make_unique<core::db::dbtest::TestDatabase>(GetParam());
    const std::string a = db_->alias();
    core::db::set_router([a](std::string_view, core::db::Operation) { return a; });
    core::orm::create_tables(domain::domain_metas(), a);
    core::context::set_tenant_strict_override(false);
    uno_ = taller("Talleres Uno");
    dos_ = taller("Talleres Dos");
  }
  void TearDown() override {
    core::context::set_tenant_strict_override(std::nullopt);
    core::db::set_router(nullptr);
    db_.reset();
  }

  static domain::Taller taller(std::string nombre) {
    domain::Taller t;
    t.nombre_comercial = nombre;
    t.razon_social = nombre + " S.L.";
    t.nif = "B12345674";
    t.save();
    return t;
  }
  static domain::Cliente cliente(const domain::Taller& t, std::string nombre, bool activo = true) {
    domain::Cliente c;
    c.taller = t.id.get();
    c.nombre = std::move(nombre);
    c.activo = activo;
    c.save();
    return c;
  }
  static domain::Vehiculo vehiculo(const domain::Cliente& c, std::string matricula) {
    domain::Vehiculo v;
    v.taller = c.taller.id();
    v.cliente = c.id.get();
    v.matricula = std::move(matricula);
    v.save();
    return v;
  }

  std::unique_ptr<core::db::dbtest::TestDatabase> db_;
  domain::Taller uno_, dos_;
};

}  // namespace vel::ui::formtest
