// Reference-data seeding on a migrated database (SQLite file and PostgreSQL):
// deterministic ids, diff-only reruns, seeded rows set back and revived,
// colliding staff rows retired, the suppression flag, the data file's reading
// and the two commands with their report lines.
#include "vel_domain/services/siembra.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vel_core/command.h"
#include "vel_core/context.h"
#include "vel_core/migrations/chain.h"
#include "vel_core/migrations/runner.h"
#include "vel_core/orm/signals.h"
#include "vel_core/tests/db_test_support.h"
#include "vel_domain/migrations/chain.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"
#include "vel_domain/seed_commands.h"

namespace siembra {
namespace {

using namespace vel;
using namespace vel::domain;
using namespace vel::domain::services;
using core::Uuid;
namespace db = core::db;
using db::dbtest::TestEngine;

// Seeded ids are derived from the workshop's id, so it is fixed here to make them comparable with
// literal values.
constexpr const char* kTallerId = "018f0000-0000-7000-8000-000000000001";

// A small catalogue: a repeated model slug, fuel labels that share a code,
// a model without fuels or years.
std::vector<EntradaMarca> catalogo_corto() {
  // Two makes with five model entries, of which four become rows. "Diésel" and "Diesel" both give
  // the code diesel, and "Hidrógeno" has no code of its own and gives otro. The counts in the
  // tests below depend on this list.
  return {{"Seat",
           {{"Ibiza", {"Gasolina", "Diésel", "Diesel"}, 1984, std::nullopt},
            {"León", {"Gasolina"}, 1999, std::nullopt},
            {"IBIZA", {"GLP"}, 2000, 2001},
            {"Marbella", {}, std::nullopt, std::nullopt}}},
          {"Citroën", {{"C4 Picasso", {"Diésel", "Hidrógeno"}, 2006, 2018}}}};
}

// Takes a snapshot of one table as id and row version. Comparing two snapshots reveals an added
// row, a missing row and a rewrite that left the visible values alone.
template <class M>
std::map<Uuid, std::int64_t> versiones() {
  std::map<Uuid, std::int64_t> out;
  for (const M& r : M::todos().all()) out[r.id.get()] = r.version_fila.get();
  return out;
}

// Gives each test its own migrated database and its own command registry. The router and the
// strict-tenant override are process-wide, so TearDown has to undo them or they would reach the
// tests that follow.
class Siembra : public ::testing::TestWithParam<TestEngine> {
 protected:
  void SetUp() override {
    // The check comes first so that a skipped run opens nothing. TearDown still runs after a skip
    // and finds db_ empty, which reset accepts.
    if (GetParam() == TestEngine::postgresql && !db::dbtest::pg_dsn())
      GTEST_SKIP() << "VEL_TEST_PG_DSN no está definida";
    // Records and the migration chain are registered before migrate, which works from the registry
    // they fill.
    register_records();
    migrations::register_chain();
    db_ = std::make_unique<db::dbtest::TestDatabase>(GetParam());
    core::migrations::migrate(db_->conn(), core::migrations::registry());
    // The alias is copied into the lambda, so the router does not depend on the fixture once it is
    // set. It sends every model and both reads and writes to this test's database.
    const std::string a = db_->alias();
    db::set_router([a](std::string_view, db::Operation) { return a; });
    // The cloud runs strict: seeding must not depend on the default accessors.
    core::context::set_tenant_strict_override(true);
    register_seed_commands(registry_);
  }
  void TearDown() override {
    core::context::set_tenant_strict_override(std::nullopt);
    // The router goes before the database whose alias it returns, so no query can be sent to one
    // that is already closed.
    db::set_router(nullptr);
    db_.reset();
  }

  // Saves a workshop, by default under the fixed id. A second workshop in the same test passes
  // std::nullopt for the id, since reusing the default would mean the same primary key, and a NIF
  // of its own so that the commands can tell them apart.
  Taller taller(const char* nombre = "Talleres Uno", const char* nif = "B00000001",
                std::optional<std::string> id = kTallerId) {
    Taller t;
    if (id) t.id = *Uuid::parse(*id);
    t.nombre_comercial = nombre;
    t.razon_social = std::string(nombre) + " S.L.";
    t.nif = nif;
    t.save();
    return t;
  }

  // Returns only the normal output; what a command writes to its error stream is dropped. A
  // CommandError is not caught here, so the tests on refusals can inspect it.
  std::string run(const std::string& command, const std::vector<std::string>& args = {}) {
    std::ostringstream out, err;
    core::CommandOutput sink(out, err);
    core::call_command(registry_, command, args, sink);
    return out.str();
  }

  std::unique_ptr<db::dbtest::TestDatabase> db_;
  core::CommandRegistry registry_;
};

TEST_P(Siembra, IdsAreUuid5OfTheKeyTexts) {
  // Expected values from Python's uuid.uuid5 over the same texts.
  const Uuid t = *Uuid::parse(kTallerId);
  // The two namespace ids come first: if one of them changed, the ids derived from it would change
  // too, and workshops already seeded would no longer match their rows.
  EXPECT_EQ(NS_CATALOGO().str(), "87552c68-b5fd-5588-ad87-20001ae95060");
  EXPECT_EQ(NS_MAESTROS().str(), "72af842d-c0b8-5250-8869-5a0c3227a91b");
  // Makes and models are keyed by slug ("citroen", "c4-picasso") and types by code, but families
  // and locations by their name with its accents. Renaming a family or a location in the seed data
  // thus gives it a new id.
  const std::pair<Uuid, const char*> cases[] = {
      {pk_marca(t, "seat"), "dad0e229-dbb3-59c3-9d0c-b59796cabbe4"},
      {pk_modelo(t, "seat", "ibiza"), "2817df94-e472-53ee-8142-05744af524f1"},
      {pk_marca(t, "citroen"), "077ed160-a924-564d-b642-d0323c840c08"},
      {pk_modelo(t, "citroen", "c4-picasso"), "a7079250-6363-5c23-8add-32ea56d2b222"},
      {pk_tipo(t, "tasa"), "2d4839fe-e4fb-55fb-9094-91fa1bf55420"},
      {pk_familia(t, "Neumáticos"), "2e1cceb2-5f3f-57de-a34a-e988f1cbf426"},
      {pk_ubicacion(t, "Estantería A"), "25e562e0-b6ef-55d7-a2d2-999228f4b7a5"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got.str(), expected);

  // Saved under kTallerId, so the rows seeded below must land on the literal ids listed above.
  const Taller w = taller();
  const auto marcas = catalogo_corto();
  sembrar_catalogo_taller(w, &marcas);
  sembrar_maestros_taller(w);
  // Looked up by the literal id and not through pk_marca, which shows that the seeding really
  // stores its rows under the derived ids.
  const auto citroen = MarcaVehiculo::todos().get({{"pk", *Uuid::parse("077ed160-a924-564d-b642-d0323c840c08")}});
  EXPECT_EQ(citroen.nombre.get(), "Citroën");
  EXPECT_EQ(citroen.slug.get(), "citroen");
  const auto ibiza = ModeloVehiculo::todos().get({{"pk", *Uuid::parse("2817df94-e472-53ee-8142-05744af524f1")}});
  // The model's reference must be the derived id of its make, the same value as in the table
  // above.
  EXPECT_EQ(ibiza.marca.id().str(), "dad0e229-dbb3-59c3-9d0c-b59796cabbe4");
  EXPECT_EQ(TipoProducto::todos().get({{"pk", *Uuid::parse("2d4839fe-e4fb-55fb-9094-91fa1bf55420")}}).nombre.get(),
            "Tasa");
  EXPECT_EQ(FamiliaProducto::todos().get({{"pk", pk_familia(t, "Neumáticos")}}).orden.get(), 4);
  EXPECT_TRUE(
      UbicacionProducto::todos().filter({{"pk", *Uuid::parse("25e562e0-b6ef-55d7-a2d2-999228f4b7a5")}}).exists());
}

TEST_P(Siembra, ModelsTakeTheEntryValuesAndARepeatedSlugOnce) {
  const Taller w = taller();
  const auto marcas = catalogo_corto();
  const ResumenSeed r = sembrar_catalogo_taller(w, &marcas);
  // Counts rows, not entries: the catalogue lists five models and four are created.
  EXPECT_EQ(r.marcas_creadas, 2);
  EXPECT_EQ(r.modelos_creados, 4);  // "IBIZA" repeats "Ibiza"
  EXPECT_EQ(r.talleres, std::vector<std::string>{"Talleres Uno"});
  const Uuid t = w.id.get();
  struct Case {
    const char* marca;
    const char* modelo;
    const char* combustibles;
    std::optional<std::int64_t> desde, hasta;
  };
  // For a repeated slug the first entry wins: ibiza keeps gasolina,diesel and 1984, and nothing of
  // the later GLP entry from 2000 to 2001 is merged in. Repeated codes within one entry are
  // written once, in the order of first appearance.
  const Case cases[] = {{"seat", "ibiza", "gasolina,diesel", 1984, std::nullopt},
                        {"seat", "marbella", "", std::nullopt, std::nullopt},
                        {"citroen", "c4-picasso", "diesel,otro", 2006, 2018}};
  for (const auto& c : cases) {
    const auto m = ModeloVehiculo::todos().get({{"pk", pk_modelo(t, c.marca, c.modelo)}});
    EXPECT_EQ(m.combustibles.get(), c.combustibles) << c.modelo;
    EXPECT_EQ(m.anio_desde.get(), c.desde) << c.modelo;
    EXPECT_EQ(m.anio_hasta.get(), c.hasta) << c.modelo;
  }
}

TEST_P(Siembra, SecondRunChangesNothing) {
  const Taller w = taller();
  const auto marcas = catalogo_corto();
  sembrar_catalogo_taller(w, &marcas);
  sembrar_maestros_taller(w);
  // Taken after the first run, since the point of comparison is a database that is already seeded.
  const auto antes = std::make_tuple(versiones<MarcaVehiculo>(), versiones<ModeloVehiculo>(), versiones<TipoProducto>(),
                                     versiones<FamiliaProducto>(), versiones<UbicacionProducto>());

  const ResumenSeed r = sembrar_catalogo_taller(w, &marcas);
  const ResumenMaestros m = sembrar_maestros_taller(w);
  EXPECT_EQ(r.marcas_sin_cambios, 2);
  EXPECT_EQ(r.modelos_sin_cambios, 4);
  // The counters are summed because each of them has to be zero. The version maps below back this
  // up, as a rewrite could happen without being counted.
  EXPECT_EQ(
      r.marcas_creadas + r.marcas_actualizadas + r.modelos_creados + r.modelos_actualizados + r.residuos_retirados, 0);
  // The twelve are five product types, the number the command test counts, plus seven families and
  // locations.
  EXPECT_EQ(m.sin_cambios, 12);
  EXPECT_EQ(m.creados + m.actualizados + m.residuos_retirados, 0);
  const auto despues =
      std::make_tuple(versiones<MarcaVehiculo>(), versiones<ModeloVehiculo>(), versiones<TipoProducto>(),
                      versiones<FamiliaProducto>(), versiones<UbicacionProducto>());
  EXPECT_EQ(antes, despues);
}

TEST_P(Siembra, EditedAndTombstonedSeededRowsAreSetBack) {
  const Taller w = taller();
  const Uuid t = w.id.get();
  const auto marcas = catalogo_corto();
  sembrar_catalogo_taller(w, &marcas);
  sembrar_maestros_taller(w);

  // The edits cover each way a row can drift: a changed name, a value where the catalogue has
  // none, and a tombstone. Each touched row must come back as one update.
  auto seat = MarcaVehiculo::todos().get({{"pk", pk_marca(t, "seat")}});
  seat.nombre = "SEAT España";
  seat.activo = false;  // staff's choice: kept
  seat.save();
  auto leon = ModeloVehiculo::todos().get({{"pk", pk_modelo(t, "seat", "leon")}});
  // The catalogue gives León no final year, and that absence counts as a value: 2010 has to be
  // cleared again, not kept as extra information.
  leon.anio_hasta = 2010;
  leon.save();
  ModeloVehiculo::todos().get({{"pk", pk_modelo(t, "citroen", "c4-picasso")}}).soft_delete();
  // Types are treated more strictly than makes. Here activo and orden are set back along with the
  // name, whereas seat keeps the activo = false chosen by staff.
  auto tasa = TipoProducto::todos().get({{"pk", pk_tipo(t, "tasa")}});
  tasa.nombre = "Tasas";
  tasa.activo = false;
  tasa.orden = 9;
  tasa.save();
  FamiliaProducto::todos().get({{"pk", pk_familia(t, "Frenos")}}).soft_delete();

  const ResumenSeed r = sembrar_catalogo_taller(w, &marcas);
  EXPECT_EQ(r.marcas_actualizadas, 1);
  // León for its year and the C4 Picasso for its tombstone; a revived row counts as updated, not
  // as created.
  EXPECT_EQ(r.modelos_actualizados, 2);
  const ResumenMaestros m = sembrar_maestros_taller(w);
  // Tasa and Frenos are the two updated rows, which leaves 12 - 2 = 10 unchanged.
  EXPECT_EQ(m.actualizados, 2);
  EXPECT_EQ(m.sin_cambios, 10);

  // The objects still hold the edited values in memory, so they have to be read again before they
  // can show what the seeding did.
  seat.refresh_from_db();
  EXPECT_EQ(seat.nombre.get(), "Seat");
  EXPECT_FALSE(seat.activo.get());
  leon.refresh_from_db();
  EXPECT_EQ(leon.anio_hasta.get(), std::nullopt);
  EXPECT_FALSE(ModeloVehiculo::todos().get({{"pk", pk_modelo(t, "citroen", "c4-picasso")}}).esta_borrado());
  tasa.refresh_from_db();
  EXPECT_EQ(tasa.nombre.get(), "Tasa");
  EXPECT_TRUE(tasa.activo.get());
  EXPECT_EQ(tasa.orden.get(), 3);
  EXPECT_FALSE(FamiliaProducto::todos().get({{"pk", pk_familia(t, "Frenos")}}).esta_borrado());
}

TEST_P(Siembra, CollidingStaffRowsAreRetired) {
  const Taller w = taller();
  const Uuid t = w.id.get();
  // These helpers save rows as staff would, without setting an id. The rows therefore get ids
  // other than the derived ones and can collide with seeded rows only by name, slug or code.
  auto marca = [&](const char* nombre) {
    MarcaVehiculo m;
    m.taller = t;
    m.nombre = nombre;
    m.save();
    return m;
  };
  auto modelo = [&](const MarcaVehiculo& de, const char* nombre) {
    ModeloVehiculo m;
    m.taller = t;
    m.marca = de.id.get();
    m.nombre = nombre;
    m.save();
    return m;
  };
  auto tipo = [&](const char* codigo, const char* nombre) {
    TipoProducto r;
    r.taller = t;
    r.codigo = codigo;
    r.nombre = nombre;
    r.save();
    return r;
  };
  // "SEAT" collides with the seeded Seat, and its Ibiza is retired along with it. Tata and its
  // Indica have no counterpart in the catalogue and must survive.
  MarcaVehiculo seat_staff = marca("SEAT");
  ModeloVehiculo ibiza_staff = modelo(seat_staff, "Ibiza");
  MarcaVehiculo tata = marca("Tata");
  ModeloVehiculo indica = modelo(tata, "Indica");
  // Two rows collide with the single seeded type Tasa, one through its code and the other through
  // its name. Both must go, so checking only one of the two keys would leave a residue behind.
  TipoProducto mismo_codigo = tipo("tasa", "Tasa municipal");
  TipoProducto mismo_nombre = tipo("tasa2", "Tasa");

  const auto marcas = catalogo_corto();
  const ResumenSeed r = sembrar_catalogo_taller(w, &marcas);
  EXPECT_EQ(r.residuos_retirados, 2);
  const ResumenMaestros m = sembrar_maestros_taller(w);
  EXPECT_EQ(m.residuos_retirados, 2);
  // Still twelve: the seeding does not adopt a staff row in place of its own, it retires that row
  // and creates the one with the derived id.
  EXPECT_EQ(m.creados, 12);

  // Pointers to the common base let one loop reload and check rows of different models.
  for (BaseModel* row : std::initializer_list<BaseModel*>{&seat_staff, &ibiza_staff, &mismo_codigo, &mismo_nombre}) {
    row->refresh_from_db();
    EXPECT_TRUE(row->esta_borrado()) << row->str();
  }
  for (BaseModel* row : std::initializer_list<BaseModel*>{&tata, &indica}) {
    row->refresh_from_db();
    EXPECT_FALSE(row->esta_borrado()) << row->str();
  }
  EXPECT_FALSE(MarcaVehiculo::todos().get({{"pk", pk_marca(t, "seat")}}).esta_borrado());
  EXPECT_FALSE(TipoProducto::todos().get({{"pk", pk_tipo(t, "tasa")}}).esta_borrado());
}

TEST_P(Siembra, EverySeedWriteRunsUnderTheSuppressionFlag) {
  // Created before the handler is connected, so the workshop's own save is not among the recorded
  // flags.
  const Taller w = taller();
  std::vector<bool> flags;
  core::orm::signals::pre_save.connect(
      [&](const core::orm::SignalArgs&) { flags.push_back(core::context::suppression()); }, "siembra_test_flag");
  const auto marcas = catalogo_corto();
  sembrar_catalogo_taller(w, &marcas);
  sembrar_maestros_taller(w);
  // The handler refers to the local vector, so it must be disconnected before the test ends; a
  // later save would otherwise write to a vector that no longer exists.
  core::orm::signals::pre_save.disconnect("siembra_test_flag");
  // 2 makes + 4 models + 12 product rows. The exact number matters, because the check for false
  // flags would also pass if no signal had arrived.
  EXPECT_EQ(flags.size(), 18u);
  EXPECT_EQ(std::count(flags.begin(), flags.end(), false), 0);
  // After the seeding neither the flag nor the current workshop may remain set, or later writes in
  // the same thread would run under them.
  EXPECT_FALSE(core::context::suppression());
  EXPECT_EQ(core::context::current_tenant(), std::nullopt);
}

TEST_P(Siembra, CommandsSeedEveryWorkshopAndPrintTheReport) {
  EXPECT_EQ(registry_.find("seed_catalogo")->help,
            "Siembra el catálogo de marcas/modelos de vehículo (PK deterministas, diff-only).");
  EXPECT_EQ(registry_.find("seed_maestros_producto")->help,
            "Siembra los maestros de producto (Tipos/Familias/Ubicaciones; PK uuid5, diff-only).");

  const Taller w = taller();
  // The expected figures come from the data file, so extending the catalogue does not break the
  // test. They count entries while the report counts rows, and the two agree only as long as no
  // model slug repeats within a make.
  const auto datos = cargar_datos_catalogo();
  std::size_t modelos = 0;
  for (const auto& m : datos) modelos += m.modelos.size();
  const std::string nm = std::to_string(datos.size()), nmo = std::to_string(modelos);

  EXPECT_EQ(run("seed_catalogo"), "Taller: Talleres Uno\n  Marcas:  +" + nm +
                                      " creadas, ~0 actualizadas, =0 sin cambios\n  Modelos: +" + nmo +
                                      " creados, ~0 actualizados, =0 sin cambios\nseed_catalogo completado.\n");
  // Choosing the workshop by NIF leads to the same rows as the run over all workshops, so
  // everything now counts as unchanged.
  EXPECT_EQ(run("seed_catalogo", {"--taller", "B00000001"}),
            "Taller: Talleres Uno\n  Marcas:  +0 creadas, ~0 actualizadas, =" + nm +
                " sin cambios\n  Modelos: +0 creados, ~0 actualizados, =" + nmo +
                " sin cambios\nseed_catalogo completado.\n");
  EXPECT_EQ(run("seed_maestros_producto"),
            "Taller: Talleres Uno — maestros: +12 creados, ~0 actualizados, =0 sin cambios\n"
            "seed_maestros_producto completado.\n");

  // A staff type holding a seeded name is retired; only the named workshop is seeded.
  const Taller otro = taller("Talleres Dos", "B00000002", std::nullopt);
  TipoProducto staff;
  staff.taller = otro.id.get();
  // The code "otro" and the name "Recambio" are given together; a single retired row is expected
  // whichever of them collides.
  staff.codigo = "otro";
  staff.nombre = "Recambio";
  staff.save();
  // This time the workshop is chosen by its id. The part about retired rows appears in the report
  // only when there are some; the line for Talleres Uno above ends without it.
  EXPECT_EQ(run("seed_maestros_producto", {"--taller", otro.id.get().str()}),
            "Taller: Talleres Dos — maestros: +12 creados, ~0 actualizados, =0 sin cambios, 1 residuos retirados\n"
            "seed_maestros_producto completado.\n");
  // The first workshop still has its five types, so the run for Talleres Dos added nothing to it.
  EXPECT_EQ(TipoProducto::todos().filter({{"taller", w.id.get()}}).count(), 5);
}

TEST_P(Siembra, CommandsRefuseWithoutAMatchingWorkshop) {
  struct Case {
    const char* command;
    std::vector<std::string> args;
    std::string message;
  };
  const std::string sin_talleres =
      "No hay ningún taller en esta base de datos: el catálogo se siembra bajo un taller ya existente, nunca "
      "fabrica uno nuevo. Si es un escritorio/cloud recién instalado, esto es normal ANTES de que el Taller real "
      "exista (créalo o espera a que llegue por sync y reintenta). Si es una instancia de demo/escaparate, siembra "
      "primero el taller con `seed_demo`/`seed_showcase` y vuelve a ejecutar este comando.";
  const Case sin[] = {{"seed_catalogo", {}, sin_talleres}, {"seed_maestros_producto", {}, sin_talleres}};
  // One value looks like a NIF and the other is a well-formed id that belongs to no workshop. Both
  // must give the same message, quoting the argument as it was passed.
  const Case con[] = {{"seed_catalogo", {"--taller", "X9999999"}, "No hay ningún taller con NIF o id 'X9999999'."},
                      {"seed_maestros_producto",
                       {"--taller", "018f0000-0000-7000-8000-000000000009"},
                       "No hay ningún taller con NIF o id '018f0000-0000-7000-8000-000000000009'."}};
  // Compares the full message. ADD_FAILURE sits inside the try to report a command that went
  // through, and exceptions other than CommandError are left to fail the test.
  auto check = [&](const Case& c) {
    try {
      run(c.command, c.args);
      ADD_FAILURE() << c.command << " no falló";
    } catch (const core::CommandError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  };
  // The order matters: these cases need a database without workshops, and the next ones need a
  // workshop that the argument does not match.
  for (const auto& c : sin) check(c);
  taller();
  for (const auto& c : con) check(c);
  EXPECT_EQ(MarcaVehiculo::todos().count() + TipoProducto::todos().count(), 0);
}

TEST_P(Siembra, MissingDataFileStopsSeedCatalogoBeforeAnyWrite) {
  taller();
  const char* before = std::getenv("VEL_SOURCE_DIR");
  // The value is copied into a string because the pointer from getenv may stop being valid once
  // setenv changes the variable.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  // An existing but empty directory, so that the data file is what is missing and not the
  // directory.
  const auto vacio = std::filesystem::temp_directory_path() / db::dbtest::unique_name("vel_sin_datos_");
  std::filesystem::create_directories(vacio);
  ::setenv("VEL_SOURCE_DIR", vacio.c_str(), 1);
  // EXPECT and not ASSERT: after a failure the lines below must still restore the environment,
  // which the whole process shares. The reading error is expected as a CommandError here, the type
  // the command reports.
  EXPECT_THROW(run("seed_catalogo"), core::CommandError);
  // A variable that was unset before is removed again, since setting it to an empty text would not
  // be the same state.
  if (saved) {
    ::setenv("VEL_SOURCE_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("VEL_SOURCE_DIR");
  }
  std::filesystem::remove_all(vacio);
  EXPECT_EQ(MarcaVehiculo::todos().count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, Siembra, ::testing::Values(TestEngine::sqlite_file, TestEngine::postgresql),
                         db::dbtest::param_name);

TEST(DatosCatalogo, MalformedContentsAreRefused) {
  // A model name of 81 letters, well formed in every other respect, so its length is the only
  // reason to refuse it.
  const std::string largo =
      R"({"marcas": [{"marca": "Seat", "modelos": [{"modelo": ")" + std::string(81, 'a') + R"("}]}]})";
  // Each text is valid JSON, so the refusal comes from checking the structure. The cases are a
  // list at the top, a missing "marcas", a make without name, a make without models, a fuel given
  // as text instead of a list, a year given as text, a name that leaves no slug, and the overlong
  // name.
  const std::string cases[] = {
      R"([])",
      R"({"otra": []})",
      R"({"marcas": [{"modelos": []}]})",
      R"({"marcas": [{"marca": "Seat"}]})",
      R"({"marcas": [{"marca": "Seat", "modelos": [{"modelo": "Ibiza", "combustible": "Gasolina"}]}]})",
      R"({"marcas": [{"marca": "Seat", "modelos": [{"modelo": "Ibiza", "anio_desde": "1984"}]}]})",
      R"({"marcas": [{"marca": "***", "modelos": []}]})",
      largo,
  };
  for (const auto& c : cases)
    EXPECT_THROW(datos_catalogo_desde_json(nlohmann::json::parse(c)), ErrorDatosCatalogo) << c;
  // A slug wider than its field would have to be cut, changing the id:
  // 41 "ǆ" fit the name's 60 but fold to 82 slug characters.
  std::string ancho;
  for (int i = 0; i < 41; ++i) ancho += "ǆ";
  const std::vector<EntradaMarca> ancha{{ancho, {}}};
  // The workshop is unsaved and this test opens no database, so the refusal has to come before the
  // first query.
  EXPECT_THROW(sembrar_catalogo_taller(Taller{}, &ancha), ErrorDatosCatalogo);

  // What is tolerated: an unknown key such as "x", a year that is null and keys for fuel and years
  // that are left out.
  const auto ok = datos_catalogo_desde_json(nlohmann::json::parse(
      R"({"marcas": [{"marca": "Seat", "x": 1, "modelos": [{"modelo": "Ibiza", "anio_hasta": null}]}]})"));
  // ASSERT, because the next lines index the first element and would read past the end of an empty
  // list.
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_TRUE(ok[0].modelos[0].combustible.empty());
  EXPECT_EQ(ok[0].modelos[0].anio_desde, std::nullopt);
}

TEST(DatosCatalogo, TheShippedFileReadsAndFitsItsFields) {
  const auto marcas = cargar_datos_catalogo();
  // Makes and models are added up, as each gives one row. The bounds are wide enough for ordinary
  // edits and still catch a file that was cut short or had its contents doubled.
  std::size_t filas = marcas.size();
  for (const auto& m : marcas) filas += m.modelos.size();
  EXPECT_GT(filas, 600u);
  EXPECT_LT(filas, 800u);
}

TEST(DatosCatalogo, AMissingFileIsAReadingError) {
  // The path is passed directly, so the environment plays no part. At this level the error is
  // ErrorDatosCatalogo; only the command turns it into a CommandError.
  EXPECT_THROW(cargar_datos_catalogo("/nonexistent/catalogo_vehiculos.json"), ErrorDatosCatalogo);
}

}  // namespace
}  // namespace siembra
