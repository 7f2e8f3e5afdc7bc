// The invoice's append-only guards through every write path (save, save
// limited to some fields, query update and delete, soft_delete), the state
// transition, the full-number format and registrada_aeat, on each engine.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vel_core/context.h"
#include "vel_core/db/db.h"
#include "vel_core/errors.h"
#include "vel_core/tests/db_test_support.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"
#include "vel_domain/tenancy.h"

namespace facturaguardas {
namespace {

using namespace vel;
using namespace vel::domain;
using core::Decimal;
using core::DomainError;
namespace db = core::db;
using db::dbtest::TestEngine;

// Dereferences the result unchecked, so it must be given dates that exist.
core::Date fecha(int y, int m, int d) { return *core::Date::from_ymd(y, m, d); }

// Fills the {op} marker of the shared message with the operation's name; 4 is the length of the
// marker. If the message lost its marker, replace would throw out_of_range and the test would
// fail.
std::string masiva(std::string_view op) {
  std::string m(MSG_BULK_FISCAL);
  return m.replace(m.find("{op}"), 4, op);
}

std::string inmutable(std::string_view campo) {
  return "Una factura emitida es inmutable: no se puede modificar '" + std::string(campo) +
         "'. Corríjase con una rectificativa o anulación.";
}

// Stores one workshop, two series, and one issued invoice with one line in a new database for each
// test. The tests then try to change that invoice and read it back through guardada().
class FacturaGuardas : public ::testing::TestWithParam<TestEngine> {
 protected:
  void SetUp() override {
    // Skips before a database is created. TearDown still runs after a skip.
    if (GetParam() == TestEngine::postgresql && !db::dbtest::pg_dsn())
      GTEST_SKIP() << "VEL_TEST_PG_DSN no está definida";
    register_records();
    db_ = std::make_unique<db::dbtest::TestDatabase>(GetParam());
    const std::string a = db_->alias();
    // Sends every read and write to this test's database, so it must be in place before the first
    // save. The alias is captured by copy because the lambda outlives this function's local
    // variable.
    db::set_router([a](std::string_view, db::Operation) { return a; });
    orm::create_tables(domain_metas(), a);
    // Many queries below run without a current workshop, so strict mode is off during the test;
    // TearDown clears the override again.
    core::context::set_tenant_strict_override(false);
    taller_.nombre_comercial = "Talleres Uno";
    taller_.razon_social = "Talleres Uno S.L.";
    taller_.nif = "B00000001";
    taller_.save();
    serie_.taller = taller_.id.get();
    serie_.codigo = "F";
    serie_.anio_ejercicio = 2026;
    serie_.save();
    otra_serie_ = serie_;
    // The copy needs an id of its own, or saving it would write over the first series instead of
    // adding a second one.
    otra_serie_.id = core::Uuid::v7();
    otra_serie_.anio_ejercicio = 2027;
    otra_serie_.save();

    factura_.taller = taller_.id.get();
    factura_.serie = serie_.id.get();
    factura_.numero = 4;
    factura_.numero_completo = "F-2026-00004";
    factura_.cliente_nif = "12345678Z";
    factura_.fecha_expedicion = fecha(2026, 5, 10);
    factura_.base_imponible = Decimal::from_string("10.00");
    factura_.cuota_iva = Decimal::from_string("2.10");
    factura_.total = Decimal::from_string("12.10");
    factura_.save();
    linea_.taller = taller_.id.get();
    linea_.factura = factura_.id.get();
    linea_.descripcion = "Filtro";
    linea_.save();
  }
  // Also runs after a skipped SetUp, when db_ is still null; reset() accepts that. The router is
  // removed before the database it points to is destroyed.
  void TearDown() override {
    core::context::set_tenant_strict_override(std::nullopt);
    db::set_router(nullptr);
    db_.reset();
  }

  // Reads a new copy on each call, so the checks see what is stored and not what a test left in
  // memory.
  Factura guardada() const { return Factura::todos().get({{"pk", factura_.id.get()}}); }

  // Returns the message of the DomainError that fn throws, or a fixed text if it throws nothing,
  // so a missing refusal shows up as a plain mismatch. Other exceptions are not caught and fail
  // the test.
  static std::string refusal(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const DomainError& e) {
      return e.what();
    }
    return "(sin negativa)";
  }

  std::unique_ptr<db::dbtest::TestDatabase> db_;
  Taller taller_;
  Serie serie_, otra_serie_;
  Factura factura_;
  LineaDocumento linea_;
};

TEST_P(FacturaGuardas, MutableFieldsSaveAndBumpTheVersion) {
  Factura f = guardada();
  const std::int64_t version = f.version_fila.get();
  f.estado_cobro = std::string(EstadoCobro::PAGADA);
  f.fecha_cobro = fecha(2026, 5, 12);
  f.medio_cobro = std::string(MedioCobro::BIZUM);
  f.save();
  EXPECT_EQ(guardada().version_fila.get(), version + 1);
  EXPECT_EQ(guardada().medio_cobro.get(), "bizum");

  f.referencia_externa = "AEAT-1";
  // A limited save writes the listed fields, so the version and the update stamp are named along
  // with the changed one. f was not read again since its first save, so the object itself keeps
  // its version in step: the second save arrives at version + 2.
  f.save({.update_fields = {"referencia_externa", "version_fila", "actualizado_en"}});
  EXPECT_EQ(guardada().version_fila.get(), version + 2);
  EXPECT_EQ(guardada().referencia_externa.get(), "AEAT-1");
}

TEST_P(FacturaGuardas, FrozenFieldsAreRefusedNamingTheField) {
  struct Case {
    std::string campo;
    std::function<void(Factura&)> cambio;
  };
  // Each change is valid in itself, so the refusal can't come from another check: the other series
  // exists in the database, and creado_en moves by a single microsecond.
  const std::vector<Case> cases = {
      {"total", [](Factura& f) { f.total = Decimal::from_string("12.11"); }},
      {"numero_completo", [](Factura& f) { f.numero_completo = "F-2026-00005"; }},
      {"cliente_nif", [](Factura& f) { f.cliente_nif = "X"; }},
      {"fecha_expedicion", [](Factura& f) { f.fecha_expedicion = fecha(2026, 5, 11); }},
      {"serie", [&](Factura& f) { f.serie = otra_serie_.id.get(); }},
      {"origen", [](Factura& f) { f.origen = std::string(OrigenDato::cloud); }},
      {"creado_en", [](Factura& f) { f.creado_en = f.creado_en.get().plus_micros(1); }},
  };
  for (const auto& c : cases) {
    const std::string expected = inmutable(c.campo);
    Factura f = guardada();
    c.cambio(f);
    EXPECT_EQ(refusal([&] { f.save(); }), expected) << c.campo;
    // f still holds the refused change, since a refusal doesn't restore the object. Naming the
    // frozen field in a limited save must meet the same refusal as a full save.
    EXPECT_EQ(refusal([&] {
                f.save({.update_fields = {c.campo, "version_fila", "actualizado_en"}});
              }),
              expected)
        << c.campo;
    // A copy never read from the database takes the same UPDATE path.
    Factura suelta;
    suelta.from_json(f.to_json());
    EXPECT_EQ(refusal([&] { suelta.save({.update_fields = {c.campo}}); }), expected) << c.campo;
  }
  // A decimal written with another scale is the same value.
  Factura f = guardada();
  // Guards compare decimals by value: 12.1 and 12.10 are equal, so this save goes through.
  f.total = Decimal::from_string("12.1");
  EXPECT_NO_THROW(f.save());
  // After all the refused attempts the stored number and total are those of SetUp.
  EXPECT_EQ(guardada().numero_completo.get(), "F-2026-00004");
  EXPECT_EQ(guardada().total.get(), Decimal::from_string("12.10"));
}

TEST_P(FacturaGuardas, StateOnlyGoesFromEmitidaToAnulada) {
  Factura f = guardada();
  f.estado = std::string(EstadoFactura::ANULADA);
  f.motivo_anulacion = "duplicada";
  f.save();
  // The reason for the annulment may still be changed once the invoice is anulada; going back to
  // emitida may not.
  f.motivo_anulacion = "duplicada (ref. 2)";
  EXPECT_NO_THROW(f.save());  // anulada again, with a new reason

  f.estado = std::string(EstadoFactura::EMITIDA);
  EXPECT_EQ(refusal([&] { f.save(); }),
            "El estado de una factura solo admite la transición emitida->anulada: 'anulada' no puede pasar a "
            "'emitida'. Una anulación no se deshace (emítase de nuevo si procede).");
  // The refused save changed nothing, so the state and the second reason are still stored.
  EXPECT_EQ(guardada().estado.get(), "anulada");
  EXPECT_EQ(guardada().motivo_anulacion.get(), "duplicada (ref. 2)");
}

TEST_P(FacturaGuardas, NoDeletionThroughAnyPath) {
  const std::string tombstone(Factura::kSoftDeleteRehusado);
  const std::string update = masiva("QuerySet.update()");
  const std::string del = masiva("QuerySet.delete()");
  struct Case {
    std::function<void()> path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[&] { guardada().soft_delete(); }, tombstone},
      {[&] { guardada().delete_(); }, std::string(Factura::kBorradoRehusado)},
      {[&] {
         Factura::objects().filter({{"pk", factura_.id.get()}}).update({{"total", Decimal(0)}});
       },
       update},
      {[&] {
         // Annulling is allowed through save(), but the bulk update is refused even for that
         // value, because the operation is rejected whatever fields it names.
         Factura::todos().update({{"estado", "anulada"}});
       },
       update},
      {[&] {
         // Goes around the accessors of Factura, so the refusal has to come from the query set
         // itself.
         orm::QuerySet::objects(Factura::model_meta()).update({{"total", Decimal(0)}});
       },
       update},
      {[&] { Factura::objects().delete_(); }, del},
      {[&] {
         Factura::todos().filter({{"pk", factura_.id.get()}}).delete_();
       },
       del},
  };
  // A path that went through without a refusal would return the fixed text of refusal() and fail
  // the comparison.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.path), c.expected);

  // Under a workshop the tenant accessor refuses as well.
  usar_taller(taller_.id.get(), [&] {
    EXPECT_EQ(refusal([] { Factura::objects().update({{"numero", 9}}); }), update);
  });

  // Once every path has been tried, the invoice is live with its amount and state unchanged, and
  // its line is still attached.
  const Factura f = guardada();
  EXPECT_FALSE(f.esta_borrado());
  EXPECT_EQ(f.total.get(), Decimal::from_string("12.10"));
  EXPECT_EQ(f.estado.get(), "emitida");
  EXPECT_EQ(LineaDocumento::objects().filter({{"factura", f.id.get()}}).count(), 1);
}

TEST_P(FacturaGuardas, FullNumbersAreUniquePerWorkshop) {
  Factura dup;
  dup.taller = taller_.id.get();
  dup.serie = serie_.id.get();
  // The sequence number differs from the stored invoice's 4, so the repeated full number is what
  // clashes. The refusal is the database's own, an IntegrityError and not a DomainError.
  dup.numero = 5;
  dup.numero_completo = "F-2026-00004";
  EXPECT_THROW(dup.save(), db::IntegrityError);

  Taller otro;
  otro.nombre_comercial = "Dos";
  otro.razon_social = "Dos S.L.";
  otro.nif = "B00000002";
  otro.save();
  Serie s;
  s.taller = otro.id.get();
  s.codigo = "F";
  s.anio_ejercicio = 2026;
  s.save();
  Factura ajena;
  ajena.taller = otro.id.get();
  ajena.serie = s.id.get();
  ajena.numero = 4;
  ajena.numero_completo = "F-2026-00004";
  // The same full number is accepted in another workshop, so uniqueness is per workshop and not
  // global.
  EXPECT_NO_THROW(ajena.save());
}

TEST(FacturaFormato, FullNumberAndRegisteredAtTheAgency) {
  struct Case {
    std::string codigo;
    std::int64_t anio, numero;
    std::string expected;
  };
  // The number is padded with zeros to five digits and never cut: 4 gives 00004, while 123456
  // keeps its six digits.
  const Case cases[] = {{"F", 2026, 4, "F-2026-00004"},
                        {"FR", 2026, 99999, "FR-2026-99999"},
                        {"WS", 2027, 123456, "WS-2027-123456"},
                        {"F", 2026, 0, "F-2026-00000"}};
  for (const auto& c : cases) EXPECT_EQ(formatear_numero_completo(c.codigo, c.anio, c.numero), c.expected);

  Factura f;
  EXPECT_FALSE(f.registrada_aeat());
  f.pdf_externo = "facturas/aeat/2026/05/f.pdf";
  EXPECT_TRUE(f.registrada_aeat());
  // Emptied so that the next check rests on the external reference alone: either field is enough,
  // and an empty one doesn't count.
  f.pdf_externo = "";
  f.referencia_externa = "ABC";
  EXPECT_TRUE(f.registrada_aeat());
}

INSTANTIATE_TEST_SUITE_P(Engines, FacturaGuardas, ::testing::Values(TestEngine::sqlite_file, TestEngine::postgresql),
                         db::dbtest::param_name);

}  // namespace
}  // namespace facturaguardas
