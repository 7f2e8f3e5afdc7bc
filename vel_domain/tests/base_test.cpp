// The base records on both engines: stamps and versions, the tenant
// accessor and strict mode, the composition cascade and live-row uniqueness.
#include "vel_domain/models/base.h"

#include <gtest/gtest.h>

#include "vel_core/errors.h"
#include "vel_core/tests/db_test_support.h"
#include "vel_domain/tenancy.h"

namespace basetest {
namespace {

using namespace vel;
using namespace vel::domain;
using core::Instant;
using core::Uuid;
using core::ValidationError;

// Stand-in for the workshop record.
class Taller : public orm::Model<Taller, BaseModel> {
 public:
  // No constraints, indexes or composition here: the metadata test expects this record's index
  // list to be empty.
  static orm::ModelSpec spec() { return {.app = "vel_domain", .name = "Taller", .table = "prueba_taller"}; }
  orm::Field<std::string> nombre{this, "nombre", orm::text(40)};
};

// Plain tenant record used by most tests. Its str() returns nombre, which is what names() collects
// when it compares query results.
class Cliente : public orm::Model<Cliente, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() { return {.app = "vel_domain", .name = "Cliente", .table = "prueba_cliente"}; }
  orm::Field<std::string> nombre{this, "nombre", orm::text(40)};
  orm::Field<bool> activo{this, "activo", orm::boolean(), true};
  std::string str() const override { return nombre; }
};

// The unique rule includes the workshop, so one plate may exist in two workshops but not twice
// among the live rows of one. Error messages call the field by its verbose text, «Matrícula».
class Vehiculo : public orm::Model<Vehiculo, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "Vehiculo",
            .table = "prueba_vehiculo",
            .constraints = {{.name = "prueba_uniq_vehiculo_matricula", .fields = {"taller", "matricula"}}}};
  }
  orm::Field<std::string> matricula{this, "matricula", orm::text(15).verbose("Matrícula")};
  orm::Ref<Cliente> cliente{this, "cliente", orm::ref(orm::OnDelete::protect).related_name("vehiculos")};
};

// Carries two unique rules so that both error shapes can be tested: marca plus slug gives an error
// on the whole record, codigo_interno alone gives one on that field. It also swaps the inherited
// index pair for a single index of its own.
class Modelo : public orm::Model<Modelo, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "Modelo",
            .table = "prueba_modelo",
            .constraints = {{.name = "prueba_uniq_modelo", .fields = {"taller", "marca", "slug"}},
                            {.name = "prueba_uniq_modelo_codigo", .fields = {"taller", "codigo_interno"}}},
            .indexes = {{.name = "prueba_modelo_marca", .fields = {"marca"}}},
            .replace_base_indexes = true};
  }
  orm::Field<std::string> marca{this, "marca", orm::text(20)};
  orm::Field<std::string> slug{this, "slug", orm::slug(20)};
  // Nullable on purpose: a record without a code is skipped by the second unique rule. With no
  // verbose text, messages label it «codigo interno», taken from the field name.
  orm::Field<std::optional<std::string>> codigo_interno{this, "codigo_interno", orm::text(10).null().blank()};
};

// The composition list holds the related_name of each child reference, not model names. Its order
// is the order in which soft_delete visits the children, here lines before tasks.
class Orden : public orm::Model<Orden, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain", .name = "Orden", .table = "prueba_orden", .composition = {"lineas", "tareas"}};
  }
  orm::Field<std::int64_t> numero{this, "numero", orm::uint32()};
};

// Middle level of the cascade: a child of Orden that has a composition of its own, so a tombstone
// has to travel down two steps to reach Detalle.
class Linea : public orm::Model<Linea, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain", .name = "Linea", .table = "prueba_linea", .composition = {"detalles"}};
  }
  orm::Ref<Orden> orden{this, "orden", orm::ref(orm::OnDelete::cascade).related_name("lineas")};
};

class Detalle : public orm::Model<Detalle, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() { return {.app = "vel_domain", .name = "Detalle", .table = "prueba_detalle"}; }
  orm::Ref<Linea> linea{this, "linea", orm::ref(orm::OnDelete::cascade).related_name("detalles")};
};

// Second entry in the composition of Orden. Its place in the recorded saves shows that a line's
// whole subtree is finished before the tasks start.
class Tarea : public orm::Model<Tarea, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() { return {.app = "vel_domain", .name = "Tarea", .table = "prueba_tarea"}; }
  orm::Ref<Orden> orden{this, "orden", orm::ref(orm::OnDelete::cascade).related_name("tareas")};
};

// Children outside the composition list.
class Adjunto : public orm::Model<Adjunto, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() { return {.app = "vel_domain", .name = "Adjunto", .table = "prueba_adjunto"}; }
  // The reference says cascade just as in Linea and Tarea, yet soft_delete leaves these rows
  // alive. OnDelete does not drive tombstones; the composition list of the parent does.
  orm::Ref<Orden> orden{this, "orden", orm::ref(orm::OnDelete::cascade).related_name("adjuntos")};
};

// A record whose save refuses tombstones (as issued invoices do).
class Sellado : public orm::Model<Sellado, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain", .name = "Sellado", .table = "prueba_sellado", .composition = {"piezas"}};
  }

 protected:
  // soft_delete marks the record in memory and then saves, so this hook sees esta_borrado()
  // already true. Throwing here stops the write and, with it, the visit to the children. The
  // is_stored() test limits the refusal to records that already have a row.
  void before_save(const orm::SaveOptions& options) override {
    if (is_stored() && esta_borrado()) throw core::DomainError("Un registro sellado no se borra.");
    BaseTenantModel::before_save(options);
  }
};

// Child of the refusing record. Its version staying at 1 is the proof that a refused parent does
// not start the cascade.
class Pieza : public orm::Model<Pieza, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() { return {.app = "vel_domain", .name = "Pieza", .table = "prueba_pieza"}; }
  orm::Ref<Sellado> sellado{this, "sellado", orm::ref(orm::OnDelete::cascade).related_name("piezas")};
};

// Registers the records and returns their metadata, with referenced tables ahead of the ones that
// point to them. The fixture calls it before every test and BaseMeta calls it too, so registration
// has to bear repetition within one process.
std::vector<const orm::Meta*> metas() {
  return {&orm::register_record<Taller>(),  &orm::register_record<Cliente>(), &orm::register_record<Vehiculo>(),
          &orm::register_record<Modelo>(),  &orm::register_record<Orden>(),   &orm::register_record<Linea>(),
          &orm::register_record<Detalle>(), &orm::register_record<Tarea>(),   &orm::register_record<Adjunto>(),
          &orm::register_record<Sellado>(), &orm::register_record<Pieza>()};
}

using core::db::dbtest::TestEngine;

// Gives each test an empty database with two workshops, t1 and t2, no current workshop and strict
// mode off. Tests that need strict mode switch it on themselves.
class BaseRecords : public ::testing::TestWithParam<TestEngine> {
 protected:
  // The order matters: the router needs the alias of the new database, the tables need the
  // router's target, and the two workshops can be saved only once both are in place. When
  // PostgreSQL is not configured the skip returns early with db_ still null, which the reset in
  // TearDown accepts.
  void SetUp() override {
    if (GetParam() == TestEngine::postgresql && !core::db::dbtest::pg_dsn())
      GTEST_SKIP() << "VEL_TEST_PG_DSN no está definida";
    db_ = std::make_unique<core::db::dbtest::TestDatabase>(GetParam());
    const std::string a = db_->alias();
    // The alias is captured by value, so the router does not depend on a local that ends with
    // SetUp.
    core::db::set_router([a](std::string_view, core::db::Operation) { return a; });
    orm::create_tables(metas(), a);
    core::context::set_tenant_strict_override(false);
    t1 = taller("Uno");
    t2 = taller("Dos");
  }
  // Undoes SetUp in reverse: the router goes before the database it points to, so nothing is
  // routed to a database that has been destroyed. The strict override is process-wide state and
  // would otherwise leak into the next test.
  void TearDown() override {
    core::context::set_tenant_strict_override(std::nullopt);
    core::db::set_router(nullptr);
    db_.reset();
  }

  static Taller taller(std::string nombre) {
    Taller t;
    t.nombre = std::move(nombre);
    t.save();
    return t;
  }
  // Returns an unsaved record with just the workshop filled in. The fixture sets no current
  // workshop, so the tests name the owner explicitly; the caller fills in the rest and saves.
  template <class T>
  static T in(const Taller& t) {
    T r;
    r.taller = t.id;
    return r;
  }
  static Cliente cliente(const Taller& t, std::string nombre) {
    Cliente c = in<Cliente>(t);
    c.nombre = std::move(nombre);
    c.save();
    return c;
  }
  // Returned unsaved, so a test can validate it first or expect the save to fail. The workshop is
  // taken from the customer, which keeps the vehicle and its customer in the same one.
  static Vehiculo vehiculo(const Cliente& c, std::string matricula) {
    Vehiculo v;
    v.taller = c.taller.id();
    v.cliente = c.id;
    v.matricula = std::move(matricula);
    return v;
  }
  // Runs the query, so this is the point where the workshop filter takes effect. The set drops row
  // order and repeats, which makes the comparison independent of how the engine sorts.
  template <class T>
  static std::set<std::string> names(const orm::Query<T>& q) {
    std::set<std::string> out;
    for (const auto& r : q.all()) out.insert(r.str());
    return out;
  }

  Taller t1, t2;
  std::unique_ptr<core::db::dbtest::TestDatabase> db_;
};

// Runs every BaseRecords test once per engine. BaseMeta below is a plain TEST because it needs no
// database.
INSTANTIATE_TEST_SUITE_P(Engines, BaseRecords, ::testing::Values(TestEngine::sqlite_file, TestEngine::postgresql),
                         core::db::dbtest::param_name);

// Works on metadata and default values alone, without the fixture, which is why it registers the
// records itself.
TEST(BaseMeta, BaseFieldsComeFirstAndTenantRecordsGetTheIndexPair) {
  metas();
  std::vector<std::string> fields;
  for (const auto& f : Vehiculo::model_meta().fields) fields.push_back(f.attname);
  // A reference appears under its attname, with the _id suffix, so taller becomes taller_id and
  // cliente becomes cliente_id. The record's own fields follow the inherited ones in the order
  // they are declared.
  EXPECT_EQ(fields, (std::vector<std::string>{"id", "creado_en", "actualizado_en", "version_fila", "borrado_en",
                                              "origen", "taller_id", "matricula", "cliente_id"}));
  EXPECT_TRUE(Vehiculo::model_meta().derives_from("BaseTenantModel"));
  EXPECT_FALSE(Taller::model_meta().derives_from("BaseTenantModel"));
  EXPECT_TRUE(Taller::model_meta().derives_from("BaseModel"));
  // Index entries use the field name, taller, and not the taller_id form seen in the list above.
  ASSERT_EQ(Cliente::model_meta().indexes.size(), 2u);
  EXPECT_EQ(Cliente::model_meta().indexes[0].fields, (std::vector<std::string>{"taller", "version_fila"}));
  EXPECT_EQ(Cliente::model_meta().indexes[1].fields, (std::vector<std::string>{"taller", "actualizado_en"}));
  ASSERT_EQ(Modelo::model_meta().indexes.size(), 1u);  // its own list replaces the pair
  EXPECT_TRUE(Taller::model_meta().indexes.empty());
  EXPECT_TRUE(Taller::model_meta().reverse_relations().empty());  // taller has no reverse accessor
  EXPECT_EQ(OrigenDato::choices().label("escritorio"), "Escritorio (taller)");
  EXPECT_EQ(OrigenDato::choices().label("portal"), "Portal cliente");

  // An unsaved record starts at version 0, so the first save gives version 1. The later tests
  // count saves from there.
  Cliente c;
  EXPECT_EQ(c.version_fila.get(), 0);
  EXPECT_EQ(c.origen.get(), "escritorio");
  EXPECT_FALSE(c.esta_borrado());
}

// A stamp is the clock's time or the last stamp plus one microsecond, whichever is later. With s1
// from the first save, a second save in the same tick gives s1 + 1 µs, one with the clock an hour
// back gives s1 + 2 µs, and one at s1 + 60 s gives exactly that time. Four saves leave version 4,
// whether or not a field changed.
TEST_P(BaseRecords, StampsStrictlyIncreaseAndVersionsCountSaves) {
  // Later than any stamp this process has issued so far.
  core::ScopedClockOverride clock(marca_temporal_monotona().plus_seconds(3600));
  Cliente c = in<Cliente>(t1);
  c.nombre = "Ana";
  // The creation time is set when the object is built, before any save. The comparison can be
  // exact because the overridden clock stands still.
  EXPECT_EQ(c.creado_en.get(), Instant::now());
  c.save();
  const Instant s1 = c.actualizado_en;
  EXPECT_EQ(s1, Instant::now());
  EXPECT_EQ(c.version_fila.get(), 1);
  c.save();  // same tick, nothing changed
  EXPECT_EQ(c.actualizado_en.get() - s1, std::chrono::microseconds(1));
  EXPECT_EQ(c.version_fila.get(), 2);
  clock.set(s1.plus_seconds(-3600));  // the wall clock goes back
  c.save();
  EXPECT_EQ(c.actualizado_en.get() - s1, std::chrono::microseconds(2));
  clock.set(s1.plus_seconds(60));
  c.save();
  EXPECT_EQ(c.actualizado_en.get(), s1.plus_seconds(60));
  EXPECT_EQ(c.version_fila.get(), 4);
  // Reads the row back to show that the stamp and version held in memory are also the ones stored.
  const Cliente back = Cliente::todos().get({{"pk", c.id.get()}});
  EXPECT_EQ(back.version_fila.get(), 4);
  EXPECT_EQ(back.actualizado_en.get(), c.actualizado_en.get());
}

// The version and stamp are raised in memory as in any save, but update_fields limits what is
// written to activo. The object then holds version 2 while its row still holds 1, so the
// assertions on stored values use a fresh read.
TEST_P(BaseRecords, SaveLimitedToAFieldLeavesStampAndVersionInTheDatabase) {
  Cliente c = cliente(t1, "Ana");
  // A get() without conditions works here because the table holds exactly one customer.
  const Cliente before = Cliente::todos().get();
  c.activo = false;
  c.save({.update_fields = {"activo"}});
  EXPECT_EQ(c.version_fila.get(), 2);  // bumped in memory
  const Cliente after = Cliente::todos().get();
  EXPECT_FALSE(after.activo.get());
  EXPECT_EQ(after.version_fila.get(), 1);
  EXPECT_EQ(after.actualizado_en.get(), before.actualizado_en.get());
}

TEST_P(BaseRecords, TenantAccessorFollowsTheCurrentWorkshop) {
  cliente(t1, "Ana");
  cliente(t2, "Bea");
  Cliente gone = cliente(t1, "Borrada");
  gone.soft_delete();
  EXPECT_EQ(names(Cliente::objects()), (std::set<std::string>{"Ana", "Bea"}));  // no workshop, strict off
  EXPECT_EQ(names(Cliente::todos()), (std::set<std::string>{"Ana", "Bea", "Borrada"}));
  {
    // The inner call sets t1 on top of t2. An exception leaving it must bring back t2, not clear
    // the workshop, and the query after the catch checks that.
    UsarTaller outer(t2.id);
    EXPECT_EQ(names(Cliente::objects()), std::set<std::string>{"Bea"});
    try {
      usar_taller(t1.id, [&] {
        EXPECT_EQ(names(Cliente::objects()), std::set<std::string>{"Ana"});
        throw std::runtime_error("fallo dentro");
      });
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(names(Cliente::objects()), std::set<std::string>{"Bea"});
  }
  // Leaving the outer scope returns to the state before it, which was no workshop at all.
  EXPECT_FALSE(get_tenant().has_value());
  // The workshop record itself is a plain BaseModel: live rows, no workshop rule.
  EXPECT_EQ(Taller::objects().count(), 2);
}

TEST_P(BaseRecords, StrictModeRefusesTenantQueriesWithoutAWorkshop) {
  Cliente ana = cliente(t1, "Ana");
  cliente(t2, "Bea").soft_delete();
  Vehiculo v = vehiculo(ana, "1234ABC");
  v.save();
  core::context::set_tenant_strict_override(true);

  const std::string message =
      "Cliente.objects sin tenant fijado y VEL_TENANT_STRICT activo. Usa el manager `todos` (acceso global "
      "legítimo) o envuelve en usar_taller(...).";
  // Building is free.
  auto q = Cliente::objects().filter({{"nombre__icontains", "a"}}).order_by({"nombre"}).slice(0, 5);
  // The first three share the query built above, which shows that filters, ordering and a slice do
  // not lift the refusal. The last two try to write through the accessor.
  const std::function<void()> accesses[] = {
      [&] { q.all(); },
      [&] { q.count(); },
      [&] { q.exists(); },
      [&] {
        Cliente::objects().update({{"activo", false}});
      },
      [&] { Cliente::objects().delete_(); },
  };
  // ADD_FAILURE records the problem and lets the loop go on, so one access that fails to throw
  // does not hide the rest.
  for (const auto& access : accesses) {
    try {
      access();
      ADD_FAILURE() << "sin error";
    } catch (const TenantNoFijado& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  // The reverse accessor is the child's default accessor.
  try {
    ana.related<Vehiculo>("vehiculos").count();
    ADD_FAILURE() << "sin error";
  } catch (const TenantNoFijado& e) {
    // The first 42 characters are enough to show that the message names the child, Vehiculo, and
    // not the Cliente the accessor was called on.
    EXPECT_EQ(std::string(e.what()).substr(0, 42), "Vehiculo.objects sin tenant fijado y VEL_T");
  }
  // Writes with an explicit workshop, saves and forward references work.
  Cliente nuevo = cliente(t2, "Nuevo");
  ana.nombre = "Ana María";
  EXPECT_NO_THROW(ana.save());
  // The vehicle was given just the customer's id, so fetch() loads the row and sees the name saved
  // a moment ago.
  EXPECT_EQ(v.cliente.fetch()->nombre.get(), "Ana María");
  // Ana, the tombstoned Bea and Nuevo make three. It also shows that the refused delete_() above
  // removed nothing.
  EXPECT_EQ(Cliente::todos().count(), 3);  // every workshop, tombstones included
  EXPECT_EQ(usar_taller(t1.id, [] { return Cliente::objects().count(); }), 1);
  // Building the query does not throw; the query carries a mark instead, and running it raises the
  // error.
  EXPECT_TRUE(Cliente::objects().untyped().is_poisoned());
}

// Builds an order with two lines, a task, an attachment and a detail under the first line, then
// tombstones the order. The order is saved first and its live children follow depth first, in
// composition order.
TEST_P(BaseRecords, SoftDeleteCascadesThroughTheCompositionOneByOne) {
  Orden o = in<Orden>(t1);
  o.numero = 1;
  o.save();
  // Works for any record with both taller and orden, which covers lines, tasks and attachments. A
  // detail hangs from a line instead, so it is built by hand below.
  auto child = [&]<class T>(T r) {
    r.taller = t1.id;
    r.orden = o.id;
    r.save();
    return r;
  };
  Linea l1 = child(Linea{}), l2 = child(Linea{});
  Tarea ta = child(Tarea{});
  Adjunto ad = child(Adjunto{});
  Detalle de = in<Detalle>(t1);
  de.linea = l1.id;
  de.save();
  // Done before the signal is connected, so this save is not recorded. It leaves the line at
  // version 2 with its own deletion time, and the cascade must change neither.
  l2.soft_delete();  // tombstoned earlier
  const Instant l2_borrado = *l2.borrado_en.get();

  std::vector<std::string> saved;
  // The handler writes to a local vector by reference, so it has to be disconnected before the
  // test ends. The key passed here is the one disconnect uses to find it.
  orm::signals::post_save.connect([&](const orm::SignalArgs& s) { saved.push_back(s.record.meta().model_name); },
                                  "cascade-test");
  o.soft_delete();
  orm::signals::post_save.disconnect("cascade-test");

  // Each child saved by itself, lines before tasks, a line's own children after it.
  EXPECT_EQ(saved, (std::vector<std::string>{"Orden", "Linea", "Detalle", "Tarea"}));
  EXPECT_TRUE(Orden::todos().get().esta_borrado());
  const Linea l1b = Linea::todos().get({{"pk", l1.id.get()}});
  EXPECT_TRUE(l1b.esta_borrado());
  // One save to create it and one to tombstone it: the cascade saves a child exactly once.
  EXPECT_EQ(l1b.version_fila.get(), 2);
  // A child that already has a tombstone is skipped, so the time at which it was really deleted
  // survives the deletion of its parent.
  EXPECT_EQ(*Linea::todos().get({{"pk", l2.id.get()}}).borrado_en.get(), l2_borrado);
  EXPECT_EQ(Linea::todos().get({{"pk", l2.id.get()}}).version_fila.get(), 2);
  EXPECT_TRUE(Tarea::todos().get().esta_borrado());
  EXPECT_TRUE(Detalle::todos().get().esta_borrado());
  EXPECT_FALSE(Adjunto::todos().get().esta_borrado());
  EXPECT_EQ(Orden::objects().count(), 0);

  // Tombstoning a tombstone stamps and saves it again.
  Orden again = Orden::todos().get();
  // The skip applies to children and not to the record the call is made on: created at 1,
  // tombstoned at 2, tombstoned again at 3.
  again.soft_delete();
  EXPECT_EQ(again.version_fila.get(), 3);
}

// Two ways in which the object ends up marked while its row stays live: the caller asks for no
// save, or before_save throws. Code that keeps using the object after a refusal still sees it as
// deleted.
TEST_P(BaseRecords, SoftDeleteWithoutSaveOrRefusedWritesNothing) {
  Cliente c = cliente(t1, "Ana");
  c.soft_delete(false);
  EXPECT_TRUE(c.esta_borrado());
  EXPECT_FALSE(Cliente::todos().get().esta_borrado());

  Sellado s = in<Sellado>(t1);
  s.save();
  Pieza p = in<Pieza>(t1);
  p.sellado = s.id;
  p.save();
  EXPECT_THROW(s.soft_delete(), core::DomainError);
  EXPECT_TRUE(s.esta_borrado());  // in memory only
  EXPECT_FALSE(Sellado::todos().get().esta_borrado());
  // Version 1 is the version from its creation, so the refusal came before any child was touched.
  EXPECT_EQ(Pieza::todos().get().version_fila.get(), 1);
}

// Uniqueness is checked twice: validation gives a readable message, and the database index catches
// a save made without validating. Both count live rows of the same workshop only.
TEST_P(BaseRecords, LiveRowUniqueness) {
  Cliente ana = cliente(t1, "Ana");
  Vehiculo v1 = vehiculo(ana, "1234ABC");
  v1.full_clean();
  v1.save();
  // The lookup leaves out the record's own row; otherwise no stored record could be validated
  // again.
  EXPECT_NO_THROW(v1.full_clean());  // editing keeps its own value

  Vehiculo dup = vehiculo(ana, "1234ABC");
  try {
    dup.full_clean();
    FAIL();
  } catch (const ValidationError& e) {
    // The rule covers taller and matricula, but the workshop is left out of the report. One field
    // remains, so the error is attached to that field.
    EXPECT_EQ(e.fields(), std::vector<std::string>{"matricula"});
    EXPECT_EQ(e.messages("matricula"),
              std::vector<std::string>{"Ya existe un registro con este valor de «Matrícula»."});
  }
  EXPECT_NO_THROW(dup.validate_unique({"taller"}));    // a form without taller does not check it
  EXPECT_THROW(dup.save(), core::db::IntegrityError);  // the partial unique index

  // Another workshop may use the plate; a tombstone blocks nothing.
  Cliente bea = cliente(t2, "Bea");
  Vehiculo other = vehiculo(bea, "1234ABC");
  EXPECT_NO_THROW(other.full_clean());
  other.save();
  // With v1 tombstoned, its plate is free again in t1 for both the validation and the index, and
  // the new vehicle can be saved.
  v1.soft_delete();
  Vehiculo again = vehiculo(ana, "1234ABC");
  EXPECT_NO_THROW(again.full_clean());
  again.save();

  Modelo m1 = in<Modelo>(t1);
  m1.marca = "Seat";
  m1.slug = "ibiza";
  m1.save();
  Modelo m2 = in<Modelo>(t1);
  m2.marca = "Seat";
  m2.slug = "ibiza";
  try {
    m2.validate_unique();
    FAIL();
  } catch (const ValidationError& e) {
    // Without the workshop, two fields remain, marca and slug. The error belongs to neither alone,
    // so it goes under __all__ and the message lists both.
    EXPECT_EQ(e.fields(), std::vector<std::string>{"__all__"});
    EXPECT_EQ(e.non_field_messages(),
              std::vector<std::string>{"Ya existe un registro con esta combinación de valores: marca + slug."});
  }
  // A null value skips its rule; an equal non-null one does not.
  m2.slug = "leon";
  // With the slug now different, just the code rule is left in play. Neither record has a code at
  // this point, and two nulls do not count as equal.
  m1.codigo_interno = std::nullopt;
  EXPECT_NO_THROW(m2.validate_unique());
  m1.codigo_interno = std::string("X1");
  // Validation looks for stored rows, so m1 must be saved with its code before m2 can clash with
  // it.
  m1.save();
  m2.codigo_interno = std::string("X1");
  try {
    m2.validate_unique();
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.messages("codigo_interno"),
              std::vector<std::string>{"Ya existe un registro con este valor de «codigo interno»."});
  }
}

}  // namespace
}  // namespace basetest
