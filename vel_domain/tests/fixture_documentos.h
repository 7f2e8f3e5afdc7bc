/*
 * Builds the world a document test runs in, and takes it down again. SetUp routes the models to
 * the new database before it creates the tables, then saves the workshop, its customer and its
 * vehicle in that order, since each record stores the id of the one before. The builders fill in
 * just what a test needs: some save the record, while documento and linea return it unsaved for
 * the test to finish. The router and the tenant override live outside the object, so TearDown
 * clears them before it drops the database.
 */
#pragma once
// A fresh database per test with the domain tables, strict tenant mode and
// one workshop with a customer and a vehicle; helpers for documents, lines
// and articles.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vel_core/context.h"
#include "vel_core/db/db.h"
#include "vel_core/tests/db_test_support.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"
#include "vel_domain/services/numeracion.h"

namespace vel::domain::testing_documentos {

namespace db = core::db;
using core::Decimal;
using db::dbtest::TestEngine;

inline Decimal dec(const char* text) { return Decimal::from_string(text); }
// The result is unwrapped without a check, so the three numbers must form a real calendar date.
inline core::Date fecha(int y, int m, int d) { return core::Date::from_ymd(y, m, d).value(); }

// A line in memory, of no document yet.
inline LineaDocumento linea(const char* cantidad, const char* precio, const char* dto = "0", const char* iva = "21") {
  LineaDocumento l;
  l.descripcion = "Línea";
  l.cantidad = dec(cantidad);
  l.precio_unitario = dec(precio);
  l.descuento_pct = dec(dto);
  l.tipo_iva = dec(iva);
  return l;
}

class DocumentosDb : public ::testing::TestWithParam<TestEngine> {
 protected:
  void SetUp() override {
    // The skip returns from this SetUp alone: a derived SetUp must test IsSkipped() before it
    // touches the database.
    if (GetParam() == TestEngine::postgresql && !db::dbtest::pg_dsn())
      GTEST_SKIP() << "VEL_TEST_PG_DSN no está definida";
    register_records();
    db_ = std::make_unique<db::dbtest::TestDatabase>(GetParam());
    const std::string a = db_->alias();
    // The lambda keeps its own copy of the alias and ignores model and operation, so reads and
    // writes reach the same database.
    db::set_router([a](std::string_view, db::Operation) { return a; });
    orm::create_tables(domain_metas(), a);
    core::context::set_tenant_strict_override(true);
    taller_ = taller("Talleres Uno");
    cliente_ = cliente(taller_, "Ana Pérez");
    vehiculo_ = vehiculo(taller_, cliente_, "1234BCD");
  }
  void TearDown() override {
    // Clears whatever a test installed here, so that it does not reach the next test.
    services::detail::fijar_tras_leer_numero(nullptr);
    core::context::set_tenant_strict_override(std::nullopt);
    db::set_router(nullptr);
    db_.reset();
  }

  bool is_pg() const { return GetParam() == TestEngine::postgresql; }
  const std::string& alias() const { return db_->alias(); }

  static Taller taller(const std::string& nombre) {
    Taller t;
    t.nombre_comercial = nombre;
    t.razon_social = nombre + " S.L.";
    t.nif = "B00000001";
    t.save();
    return t;
  }
  // Takes the workshop's id, so the workshop must have been saved first.
  template <class T>
  static T de(const Taller& t) {
    T r;
    r.taller = t.id.get();
    return r;
  }
  static Cliente cliente(const Taller& t, std::string nombre) {
    auto c = de<Cliente>(t);
    c.nombre = std::move(nombre);
    c.save();
    return c;
  }
  static Vehiculo vehiculo(const Taller& t, const Cliente& c, std::string matricula) {
    auto v = de<Vehiculo>(t);
    v.cliente = c.id.get();
    v.matricula = std::move(matricula);
    v.save();
    return v;
  }
  // A new, unsaved order or estimate of the workshop's customer and vehicle.
  template <class T>
  T documento(const Taller& t, const Cliente& c, const Vehiculo& v) const {
    auto d = de<T>(t);
    d.cliente = c.id.get();
    d.vehiculo = v.id.get();
    return d;
  }
  template <class T>
  T documento() const {
    return documento<T>(taller_, cliente_, vehiculo_);
  }
  // The line's workshop is taller_, not read from the order, so pass an order of taller_.
  LineaDocumento linea_de(const OrdenReparacion& o, const char* cantidad, const char* precio) const {
    auto l = linea(cantidad, precio);
    l.taller = taller_.id.get();
    l.orden_reparacion = o.id.get();
    l.save();
    return l;
  }
  LineaDocumento linea_de(const Presupuesto& p, const char* cantidad, const char* precio, const char* dto = "0") const {
    auto l = linea(cantidad, precio, dto);
    l.taller = taller_.id.get();
    l.presupuesto = p.id.get();
    l.save();
    return l;
  }
  static Articulo articulo(const Taller& t, std::string referencia, const char* stock) {
    auto a = de<Articulo>(t);
    a.referencia = std::move(referencia);
    a.descripcion = "Filtro de aceite";
    a.stock_actual = dec(stock);
    a.coste_medio = dec("4.20");
    a.save();
    return a;
  }

  std::unique_ptr<db::dbtest::TestDatabase> db_;
  Taller taller_;
  Cliente cliente_;
  Vehiculo vehiculo_;
};

}  // namespace vel::domain::testing_documentos
