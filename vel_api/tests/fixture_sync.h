/*
 * Gives database tests a ready environment: record registration, a router, tables and two saved
 * workshops. SetUp builds these in that order, since saving a workshop needs both its table and a
 * router that leads to the test database. The static helpers then save minimal rows through the
 * same router, so a subclass that installs another router also changes where they write and read.
 * Muestra exists only for tests and is registered and created beside the real tables.
 */
#pragma once
// A fresh database per test with the domain and synchronisation tables and a
// sample tenant record holding one field of every kind; two workshops.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vel_api/models.h"
#include "vel_api/records.h"
#include "vel_core/db/db.h"
#include "vel_core/orm/orm.h"
#include "vel_core/tests/db_test_support.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"

namespace vel::api::pruebas {

namespace db = core::db;
using core::Uuid;

// A tenant record with one field of every kind, a reference that travels
// (cliente), one that does not (dispositivo) and a field kept local.
class Muestra : public orm::Model<Muestra, domain::BaseTenantModel> {
 public:
  static orm::ModelSpec spec() { return {.app = "vel_api_pruebas", .name = "Muestra"}; }
  // set_null on deletion requires a nullable column, hence null() on both references.
  orm::Ref<domain::Cliente> cliente{this, "cliente", orm::ref(orm::OnDelete::set_null).null().blank()};
  orm::Ref<DispositivoSync> dispositivo{this, "dispositivo", orm::ref(orm::OnDelete::set_null).null().blank()};
  orm::Field<std::string> texto{this, "texto", orm::text(40).blank()};
  orm::Field<std::int64_t> entero{this, "entero", orm::int64(), 0};
  orm::Field<std::optional<std::int64_t>> entero_nulo{this, "entero_nulo", orm::int64().null().blank()};
  orm::Field<core::Decimal> importe{this, "importe", orm::decimal(10, 2), core::Decimal::from_string("0.00")};
  orm::Field<bool> activo{this, "activo", orm::boolean(), false};
  orm::Field<std::optional<core::Date>> fecha{this, "fecha", orm::date().null().blank()};
  orm::Field<std::optional<core::Instant>> momento{this, "momento", orm::instant().null().blank()};
  orm::Field<std::optional<core::TimeOfDay>> hora{this, "hora", orm::time().null().blank()};
  // An absent file is an empty string here, while imagen below can also be null, so both forms of
  // absence are covered.
  orm::Field<std::string> fichero{this, "fichero", orm::file("pruebas/").blank()};
  orm::Field<std::optional<std::string>> imagen{this, "imagen", orm::image("pruebas/").null().blank()};
  // The explicit defaults keep an unset list as [] and an unset object as {}, not JSON null.
  orm::Field<nlohmann::json> lista{this, "lista", orm::json_list().blank(), nlohmann::json::array()};
  orm::Field<nlohmann::json> objeto{this, "objeto", orm::json_object().blank(), nlohmann::json::object()};
  orm::Field<std::optional<std::int64_t>> local{this, "local", orm::int64().null().blank().sync(false)};
};

class SyncDb : public db::dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Returning here leaves only this method, so a subclass must test IsSkipped() again after
    // calling SyncDb::SetUp().
    if (IsSkipped()) return;
    domain::register_records();
    register_records();
    // Muestra belongs to neither domain_metas() nor api_metas(), so it is added by hand to the
    // registry and to the table list.
    orm::Registry::add(Muestra::model_meta());
    // The alias is captured by value, so the router holds no reference to the fixture.
    db::set_router([a = alias()](std::string_view, db::Operation) { return a; });
    std::vector<const orm::Meta*> metas = domain::domain_metas();
    for (const auto* m : api_metas()) metas.push_back(m);
    metas.push_back(&Muestra::model_meta());
    orm::create_tables(metas, alias());
    uno_ = taller("Talleres Uno", "B00000001");
    dos_ = taller("Talleres Dos", "B00000002");
  }
  void TearDown() override {
    // The router is removed before the base class tears down, so it no longer names this test's
    // database.
    db::set_router(nullptr);
    DbTest::TearDown();
  }

  static domain::Taller taller(const std::string& nombre, const char* nif) {
    domain::Taller t;
    t.nombre_comercial = nombre;
    t.razon_social = nombre + " S.L.";
    t.nif = nif;
    t.save();
    return t;
  }
  static domain::Cliente cliente(const domain::Taller& t, std::string nombre = "Ana") {
    domain::Cliente c;
    c.taller = t.id.get();
    c.nombre = std::move(nombre);
    c.save();
    return c;
  }
  static Muestra muestra(const domain::Taller& t) {
    Muestra m;
    m.taller = t.id.get();
    m.save();
    return m;
  }

  static std::vector<OutboxEntry> entradas() { return OutboxEntry::todos().order_by({"creado_en"}).all(); }
  // Ordered by the ledger's sequence, so tests can compare entries by position.
  static std::vector<AppliedChange> ledger() { return AppliedChange::todos().order_by({"change_seq"}).all(); }

  domain::Taller uno_, dos_;
};

}  // namespace vel::api::pruebas
