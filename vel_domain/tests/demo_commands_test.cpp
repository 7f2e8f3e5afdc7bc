// The demonstration seeds on SQLite and PostgreSQL: the showcase's summary
// and invoices, idempotent reruns, records already present left alone, the
// small demo seed and its refusal of other workshops, and the guarded reset
// (both guards, a complete reset, a rerun, a failed step rolled back).
#include "vel_domain/demo_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "vel_core/auth/password.h"
#include "vel_core/auth/user.h"
#include "vel_core/command.h"
#include "vel_core/context.h"
#include "vel_core/db/db.h"
#include "vel_core/settings.h"
#include "vel_core/storage/storage.h"
#include "vel_core/tests/db_test_support.h"
#include "vel_domain/models.h"
#include "vel_domain/provision_commands.h"
#include "vel_domain/records.h"
#include "vel_domain/seed_commands.h"
#include "vel_domain/tenancy.h"

namespace demo {
namespace {

using namespace vel;
using namespace vel::domain;
using core::Uuid;
namespace db = core::db;
using db::dbtest::TestEngine;

// Handed to the commands as PIN_PORTAL_DEMO. The reset test checks the stored hash against it and
// checks that it does not appear in the output.
constexpr const char* kPin = "4321";
constexpr const char* kPasswordAdmin = "clave-admin-9";

// Runs the real commands through a registry against an empty database and a private media
// directory. Tests steer them through env_ and can replace a command in registry_ before running
// another one that uses it.
class Demo : public ::testing::TestWithParam<TestEngine> {
 protected:
  // The database, router and tables must exist before a command runs, and the settings must be in
  // place before passwords are hashed or images stored. Strict mode is on, so the commands have to
  // set a workshop for their own tenant queries.
  void SetUp() override {
    if (GetParam() == TestEngine::postgresql && !db::dbtest::pg_dsn())
      GTEST_SKIP() << "VEL_TEST_PG_DSN no está definida";
    register_records();
    db_ = std::make_unique<db::dbtest::TestDatabase>(GetParam());
    const std::string a = db_->alias();
    db::set_router([a](std::string_view, db::Operation) { return a; });
    orm::create_tables({&core::auth::register_user_record()}, a);
    orm::create_tables(domain_metas(), a);
    // The random part of the name keeps tests that run at the same time from sharing stored files.
    media_ = std::filesystem::temp_directory_path() / ("vel-demo-" + Uuid::v7().str());
    // The low iteration count keeps password hashing quick in tests. MEDIA_ROOT sends the images
    // drawn by the seeds to the temporary directory.
    settings_ = std::make_unique<core::ScopedSettings>(core::Settings(
        nlohmann::json{{"PASSWORD_ITERATIONS", 1000}, {"MEDIA_ROOT", media_.string()}, {"PIN_PORTAL_DEMO", kPin}}));
    core::context::set_tenant_strict_override(true);
    register_seed_commands(registry_);
    // The environment is passed as a callback, so values a test puts in env_ after this point
    // still reach the command.
    register_provision_commands(registry_, [this] { return env_; });
    register_demo_commands(registry_, [this] { return env_; });
  }
  // Global state is put back before the database is destroyed. The error_code form of remove_all
  // does not throw on filesystem errors, for instance in tests that stored no file and so may have
  // no directory.
  void TearDown() override {
    core::context::set_tenant_strict_override(std::nullopt);
    settings_.reset();
    db::set_router(nullptr);
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(media_, ec);
  }

  // Returns standard output followed by standard error as one string, so a search covers both but
  // cannot tell them apart. A CommandError passes through to the caller.
  std::string run(const std::string& command, const std::vector<std::string>& args = {}) {
    std::ostringstream out, err;
    core::CommandOutput sink(out, err);
    core::call_command(registry_, command, args, sink);
    return out.str() + err.str();
  }
  // For commands that must fail: returns the message of the CommandError. If the command succeeds
  // the test is marked as failed and an empty string comes back, since FAIL() cannot be used in a
  // function that returns a value. Other exception types are not caught.
  std::string fallo(const std::string& command, const std::vector<std::string>& args = {}) {
    try {
      run(command, args);
    } catch (const core::CommandError& e) {
      return e.what();
    }
    ADD_FAILURE() << command << " no falló";
    return {};
  }

  // Saved without full validation, so a test can give the workshop whatever nif it needs,
  // including an empty one.
  static Taller taller(const std::string& nombre, const std::string& nif) {
    Taller t;
    t.nombre_comercial = nombre;
    t.razon_social = nombre + " SL";
    t.nif = nif;
    t.save({.full_validation = false});
    return t;
  }

  // Every row of the main tables with its version: equal maps mean the same
  // rows, none saved again.
  static std::map<std::string, std::int64_t> contenido() {
    std::map<std::string, std::int64_t> out;
    const auto tomar = [&out](const char* tabla, const auto& filas) {
      for (const auto& r : filas) out[std::string(tabla) + ":" + r.id.get().str()] = r.version_fila.get();
    };
    tomar("taller", Taller::todos().all());
    tomar("cliente", Cliente::todos().all());
    tomar("vehiculo", Vehiculo::todos().all());
    tomar("articulo", Articulo::todos().all());
    tomar("movimiento", MovimientoStock::todos().all());
    tomar("pedido", PedidoProveedor::todos().all());
    tomar("presupuesto", Presupuesto::todos().all());
    tomar("orden", OrdenReparacion::todos().all());
    tomar("linea", LineaDocumento::todos().all());
    tomar("factura", Factura::todos().all());
    tomar("cita", Cita::todos().all());
    tomar("mensaje", MensajeCliente::todos().all());
    tomar("branding", AsignacionBranding::todos().all());
    tomar("perfil", PerfilUsuario::todos().all());
    return out;
  }
  // Contents by natural keys (ids change across a reset).
  static std::vector<std::string> claves() {
    // Each query is sorted by fields that survive a reset, so two databases with the same contents
    // give the same list whatever their ids are.
    std::vector<std::string> out;
    for (const Taller& t : Taller::todos().order_by({"nif"}).all()) out.push_back("T " + t.nif.get() + " " + t.str());
    for (const Cliente& c : Cliente::todos().order_by({"nif", "nombre"}).all())
      out.push_back("C " + c.nif.get() + c.nombre.get());
    for (const Factura& f : Factura::todos().order_by({"numero"}).all())
      out.push_back("F " + f.numero_completo.get() + " " + f.fecha_expedicion.get().iso() + " " + f.estado_cobro.get());
    for (const PerfilUsuario& p : PerfilUsuario::todos().order_by({"telefono_login"}).all())
      out.push_back("P " + p.telefono_login.get() + " " + p.rol.get());
    // Lines, makes and articles are compared by count alone.
    out.push_back("L " + std::to_string(LineaDocumento::todos().count()) + " M " +
                  std::to_string(MarcaVehiculo::todos().count()) + " A " + std::to_string(Articulo::todos().count()));
    return out;
  }

  std::unique_ptr<db::dbtest::TestDatabase> db_;
  std::unique_ptr<core::ScopedSettings> settings_;
  std::filesystem::path media_;
  core::CommandRegistry registry_;
  // Empty unless a test fills it, so VEL_DEMO_RESET is undefined by default and reset_demo refuses
  // to run.
  core::Env env_;
};

// Runs the seed on an empty database, checks its output and the records behind it, then runs it
// again and expects the same rows at the same versions.
TEST_P(Demo, FreshShowcaseGivesItsSummaryAndASecondRunChangesNothing) {
  const std::string out = run("seed_showcase");
  // The expected output is matched in blocks of consecutive lines. Order and counts are fixed
  // inside a block, while what is printed between the blocks is left open.
  EXPECT_NE(out.find("Taller: Taller Demo (creado)\n  Catálogo + maestros: sembrados\n  Clientes: 12 creados, 0 ya "
                     "existían\n  Vehículos: 12 creados, 0 ya existían\n  Mantenimientos: 6 creados\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  Órdenes: 10 creadas, 0 ya existían\n  Facturas: 5 emitidas (total vivas: 5)\n  Citas: 8 "
                     "creadas\n  Mensajes: 7 creados en 4 hilos\n  Branding: 2 asignaciones creadas (logo/favicon)\n"),
            std::string::npos)
      << out;
  // The summary counts what is in the database at the end, so it has to agree with the numbers
  // created on this first run.
  EXPECT_NE(out.find("  --- Resumen del escaparate ---\n"
                     "    Clientes:     12\n"
                     "    Vehículos:    12\n"
                     "    Proveedores:  6\n"
                     "    Productos:    15\n"
                     "    Movimientos:  7\n"
                     "    Pedidos:      5\n"
                     "    Presupuestos: 10\n"
                     "    Órdenes:      10\n"
                     "    Facturas:     5\n"
                     "    Citas:        8\n"
                     "    Mensajes:     7 (4 sin leer)\n"
                     "    Branding:     2\n"
                     "seed_showcase completado.\n"),
            std::string::npos)
      << out;

  const Taller t = *Taller::todos().first();
  // Strict mode is on, so the objects() queries below would throw without a current workshop.
  UsarTaller scope(t.id.get());
  EXPECT_EQ(t.razon_social.get(), "Taller Demo SL");
  // Orders 1 to 5 invoiced, one invoice each; 1, 2 and 4 paid.
  for (int numero = 1; numero <= 10; ++numero) {
    const OrdenReparacion o = OrdenReparacion::objects().get({{"numero", std::int64_t{numero}}});
    const auto facturas = Factura::objects().filter({{"orden_reparacion", o.id.get()}}).all();
    // Checks both directions: orders 1 to 5 must be in the invoiced state and orders 6 to 10 must
    // not.
    EXPECT_EQ(o.estado.get() == EstadoOR::facturada, numero <= 5) << numero;
    ASSERT_EQ(facturas.size(), numero <= 5 ? 1u : 0u) << numero;
    if (numero > 5) continue;
    const bool pagada = numero == 1 || numero == 2 || numero == 4;
    EXPECT_EQ(facturas[0].estado_cobro.get() == EstadoCobro::PAGADA, pagada) << numero;
    // Issue dates count back from today by order number: order 1 is invoiced today, order 2
    // yesterday and order 5 four days ago.
    EXPECT_EQ(facturas[0].fecha_expedicion.get(), core::today_local().add_days(-(numero - 1)));
    if (pagada) {
      // A paid invoice is collected on its issue date. Order 3, for example, is invoiced but
      // unpaid, so this is not checked for it.
      EXPECT_EQ(facturas[0].fecha_cobro.get(), facturas[0].fecha_expedicion.get());
    }
  }
  EXPECT_EQ(Factura::objects().filter({{"medio_cobro", "tarjeta"}}).count(), 1);
  // Numbers and dates rise together in the series.
  const auto facturas = Factura::objects().order_by({"numero"}).all();
  // Since order 5 has the oldest date, its invoice must come first in the series and that of order
  // 1 last. Invoicing the orders in ascending order would break this.
  for (std::size_t i = 1; i < facturas.size(); ++i)
    EXPECT_LE(facturas[i - 1].fecha_expedicion.get(), facturas[i].fecha_expedicion.get());
  // The stock service moved the articles; two below their minimum.
  EXPECT_EQ(Articulo::objects().get({{"referencia", "ACE-5W30"}}).stock_actual.get(), core::Decimal::from_string("64"));
  // The drawn images are stored and assigned.
  for (const AsignacionBranding& a : AsignacionBranding::objects().all()) {
    // The assignment holds just the id of the image; the image row holds a path relative to
    // MEDIA_ROOT, which is joined here to find the file.
    const ImagenBranding img = ImagenBranding::objects().get({{"pk", a.imagen.id()}});
    EXPECT_TRUE(std::filesystem::exists(media_ / img.imagen.get())) << img.imagen.get();
  }

  // Taken before the second run. Comparing versions as well as ids catches a seed that finds its
  // rows but saves them again.
  const auto antes = contenido();
  const std::string otra = run("seed_showcase");
  EXPECT_EQ(contenido(), antes);
  // Each line is searched together with its newline, so a line that goes on with further text does
  // not pass for the expected one.
  for (const char* linea :
       {"Taller: Taller Demo (ya existía)", "  Clientes: 0 creados, 12 ya existían", "  Mantenimientos: ya existían",
        "  Movimientos de stock: ya existían", "  Pedidos: 0 creados, 5 ya existían",
        "  Órdenes: 0 creadas, 10 ya existían", "  Facturas: 0 emitidas (total vivas: 5)", "  Citas: ya existían",
        "  Mensajes: ya existían", "  Branding: ya existía"})
    EXPECT_NE(otra.find(std::string(linea) + "\n"), std::string::npos) << linea << "\n" << otra;
}

// Prepares a workshop that already has a quote, an order and a logo in places the showcase wants
// to fill. The seed must count them as existing and add nothing to them, while still creating
// everything around them.
TEST_P(Demo, ShowcaseRenamesTheDemoWorkshopAndLeavesPresentRecordsAlone) {
  // The nif is what makes this the demo workshop. The seed finds it by that value and replaces the
  // names, so no second workshop appears.
  const Taller t = taller("Ribera Talleres", std::string(NIF_DEMO));
  Cliente c;
  c.taller = t.id.get();
  c.nombre = "Previo";
  c.save();
  Vehiculo v;
  v.taller = t.id.get();
  v.matricula = "0000BBB";
  v.cliente = c.id.get();
  v.save();
  Presupuesto p;
  p.taller = t.id.get();
  // Takes a number the showcase uses itself, so of its ten quotes nine are created and one is
  // reported as existing.
  p.numero = 3;
  p.cliente = c.id.get();
  p.vehiculo = v.id.get();
  p.descripcion = "Ya estaba";
  p.save();
  OrdenReparacion o;
  o.taller = t.id.get();
  // The same clash for orders. Order 3 is normally one of the five that get invoiced; being open
  // here, it is left out and four invoices remain.
  o.numero = 3;
  o.cliente = c.id.get();
  o.vehiculo = v.id.get();
  o.descripcion_averia_cliente = "Ya estaba";
  // Still open: not invoiced by the seed.
  o.save();
  // A logo chosen by the workshop stays.
  ImagenBranding propia;
  propia.taller = t.id.get();
  propia.nombre = "Mi logo";
  // A path in the row is enough for this test; no file is stored for it.
  propia.imagen = "branding/mio.png";
  propia.save();
  AsignacionBranding asignada;
  asignada.taller = t.id.get();
  // One of the two destinations is now taken, so the seed creates a single assignment instead of
  // two.
  asignada.destino = std::string(DestinoBranding::logo_web);
  asignada.imagen = propia.id.get();
  asignada.save();

  const std::string out = run("seed_showcase");
  EXPECT_NE(out.find("Taller: Taller Demo (ya existía)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Presupuestos: 9 creados, 1 ya existían\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Órdenes: 9 creadas, 1 ya existían\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Facturas: 4 emitidas (total vivas: 4)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Branding: 1 asignaciones creadas (logo/favicon)\n"), std::string::npos) << out;
  const Taller despues = *Taller::todos().first();
  EXPECT_EQ(despues.nombre_comercial.get(), "Taller Demo");
  EXPECT_EQ(despues.razon_social.get(), "Taller Demo SL");
  EXPECT_EQ(Taller::todos().count(), 1);
  UsarTaller scope(t.id.get());
  const Presupuesto p3 = Presupuesto::objects().get({{"numero", std::int64_t{3}}});
  EXPECT_EQ(p3.descripcion.get(), "Ya estaba");
  // The version read back equals the one from the save above, so the seed did not save the quote
  // again.
  EXPECT_EQ(p3.version_fila.get(), p.version_fila.get());
  // A document that was already there must not receive the demo's lines or notes, even though the
  // seed adds them to those it creates.
  EXPECT_FALSE(LineaDocumento::objects().filter({{"presupuesto", p.id.get()}}).exists());
  EXPECT_FALSE(LineaDocumento::objects().filter({{"orden_reparacion", o.id.get()}}).exists());
  EXPECT_FALSE(NotaOrden::objects().filter({{"orden_reparacion", o.id.get()}}).exists());
  EXPECT_EQ(OrdenReparacion::objects().get({{"pk", o.id.get()}}).version_fila.get(), o.version_fila.get());
  EXPECT_TRUE(NotaOrden::objects().exists());  // orders 6 and 9
  EXPECT_EQ(AsignacionBranding::objects().get({{"destino", "logo_web"}}).imagen.id(), propia.id.get());
}

// Runs four seeds on one database: seed_demo twice, then the showcase, then seed_demo again. They
// all work on the same workshop, since both commands recognise it by its nif.
TEST_P(Demo, SeedDemoTwiceRefusedBesideAnotherWorkshopAcceptedOnTheShowcase) {
  const std::string primera = run("seed_demo");
  EXPECT_NE(primera.find("Taller: Ribera Talleres (creado)\n"), std::string::npos) << primera;
  EXPECT_NE(primera.find("  Cliente: Lucía Navarro (creado)\n"), std::string::npos) << primera;
  EXPECT_NE(primera.find("    Movimiento Entrada 20 -> stock 60.000 (creado)\n"), std::string::npos) << primera;
  EXPECT_NE(primera.find("    Tareas OR: 3 creadas\n"), std::string::npos) << primera;
  EXPECT_NE(primera.find("seed_demo completado.\n"), std::string::npos);
  const auto antes = contenido();
  const std::string segunda = run("seed_demo");
  EXPECT_EQ(contenido(), antes);
  EXPECT_EQ(segunda.find("(creado)"), std::string::npos) << segunda;
  EXPECT_EQ(segunda.find("(creada)"), std::string::npos) << segunda;
  // None of these endings may appear on a repeated run. The leading space and the newline matter:
  // a line such as "0 creados, 12 ya existían" reports no creation and does not match "
  // creados\n".
  for (const char* creado : {" creados\n", " creadas\n", " creada\n", "+3/", "+12 creados"})
    EXPECT_EQ(segunda.find(creado), std::string::npos) << creado << "\n" << segunda;
  EXPECT_NE(segunda.find("    Cita solicitada portal: ya existía\n"), std::string::npos) << segunda;
  EXPECT_NE(segunda.find("    Notas OR: ya existían\n"), std::string::npos) << segunda;

  // Over the showcase workshop: reused, its name kept.
  const std::string escaparate = run("seed_showcase");
  EXPECT_NE(escaparate.find("Taller: Taller Demo (ya existía)\n"), std::string::npos) << escaparate;
  // The demo's open order 1 (its customer has no tax id) is not invoiced.
  EXPECT_NE(escaparate.find("  Facturas: 4 emitidas (total vivas: 4)\n"), std::string::npos) << escaparate;
  // The showcase takes over the workshop made by seed_demo and renames it; it does not add one of
  // its own.
  EXPECT_EQ(Taller::todos().count(), 1);
  EXPECT_EQ(Taller::todos().first()->razon_social.get(), "Taller Demo SL");
  // On a workshop that already exists seed_demo leaves the name alone, so the showcase's name
  // stays and the original one does not return.
  const std::string sobre = run("seed_demo");
  EXPECT_NE(sobre.find("Taller: Taller Demo (ya existía)\n"), std::string::npos) << sobre;
  EXPECT_EQ(Taller::todos().first()->nombre_comercial.get(), "Taller Demo");
}

// A workshop with an empty nif does not count as the demo one. The refusal has to come before
// anything is written, which the two counts at the end confirm.
TEST_P(Demo, SeedDemoRefusedOnABootstrapWorkshop) {
  taller("Taller del piloto", "");
  EXPECT_EQ(fallo("seed_demo"),
            "seed_demo ABORTADO: ya existe al menos un taller que NO es el de demo (nif " + std::string(NIF_DEMO) +
                ") en esta base de datos — parece una instancia con datos REALES. seed_demo no debe mezclarse con "
                "producción; ejecútalo solo en una BD vacía (local/CI/staging).");
  EXPECT_EQ(Taller::todos().count(), 1);
  EXPECT_EQ(Cliente::todos().count(), 0);
}

// Each case breaks exactly one of the two guards and expects that guard's own message. The
// workshop still being there afterwards shows that nothing was emptied.
TEST_P(Demo, ResetDemoRefusedWithoutEitherGuard) {
  taller("Taller real", "B81234569");
  const std::string base =
      "reset_demo ABORTADO: este comando BORRA TODA la base de datos y solo debe ejecutarse en la instancia DEMO de "
      "Velmora. Define VEL_DEMO_RESET=1 en el panel de la demo (Coolify) para permitirlo. El piloto (datos reales) NO "
      "debe tener esa variable. (Valor actual de VEL_DEMO_RESET: ";
  const std::string sin_flag =
      "reset_demo ABORTADO: añade el flag --si-estoy-seguro para confirmar que entiendes que esto BORRA TODA la base "
      "de datos (segundo cinturón de seguridad).";
  // The first four cases give the flag but a value that is not accepted, and the message quotes
  // it: an undefined variable is shown as <no definida> and an empty one as ''. In the last case "
  // 1 " is accepted despite its spaces, so the missing flag is what stops the command.
  const struct {
    std::optional<std::string> valor;
    bool flag;
    std::string mensaje;
  } casos[] = {
      {std::nullopt, true, base + "'<no definida>')."},
      {"true", true, base + "'true')."},
      {"0", true, base + "'0')."},
      {"", true, base + "'')."},
      {" 1 ", false, sin_flag},
  };
  for (const auto& c : casos) {
    // Cleared on every round; otherwise a value from an earlier case would still be there when a
    // case needs the variable undefined.
    env_.clear();
    if (c.valor) env_["VEL_DEMO_RESET"] = *c.valor;
    EXPECT_EQ(fallo("reset_demo", c.flag ? std::vector<std::string>{"--si-estoy-seguro"} : std::vector<std::string>{}),
              c.mensaje);
    EXPECT_EQ(Taller::todos().count(), 1);
  }
}

// Starts from a database with foreign data and resets it twice. Both runs must give the same
// contents, and nothing from before may remain, neither rows nor stored images.
TEST_P(Demo, ResetDemoEmptiesAndSeedsAsFreshTwiceTheSame) {
  taller("Taller real", "B81234569");
  // A user with no link to a workshop, there to show that the reset empties the user table as
  // well.
  core::auth::User u;
  u.username = "visitante";
  u.set_password("visita-1234");
  u.save();
  // The spaces around the 1 test a successful run with a value that needs trimming. The other two
  // values are what bootstrap_admin uses to create the administrator.
  env_ = {{"VEL_DEMO_RESET", " 1 "},
          {"VEL_BOOTSTRAP_ADMIN_USUARIO", "600111222"},
          {"VEL_BOOTSTRAP_ADMIN_PASSWORD", kPasswordAdmin}};
  const std::string out = run("reset_demo", {"--si-estoy-seguro"});
  // The whole output is compared, so the steps' own reports, such as the showcase summary, must
  // not leak into it.
  EXPECT_EQ(out,
            "reset_demo: VACIANDO toda la base de datos (flush)…\n"
            "reset_demo: seed_showcase…\n"
            "reset_demo: seed_catalogo…\n"
            "reset_demo: seed_maestros_producto…\n"
            "reset_demo: bootstrap_admin…\n"
            "reset_demo: acceso de portal demo creado para el teléfono 612345678.\n"
            "reset_demo: completado. Demo como recién desplegada.\n");
  ASSERT_EQ(Taller::todos().count(), 1);
  const Taller t = *Taller::todos().first();
  EXPECT_EQ(t.nif.get(), NIF_DEMO);
  EXPECT_FALSE(core::auth::User::objects().filter({{"username", "visitante"}}).exists());
  {
    UsarTaller scope(t.id.get());
    EXPECT_EQ(Cliente::objects().count(), 12);
    EXPECT_TRUE(MarcaVehiculo::objects().exists());
    // Login phones are stored with the +34 prefix: 612345678 becomes +34612345678, and the
    // administrator's 600111222 changes in the same way below. The customer record keeps its phone
    // in the form of TELEFONO_PORTAL_DEMO.
    const PerfilUsuario cliente = PerfilUsuario::objects().get({{"telefono_login", "+34612345678"}});
    EXPECT_EQ(cliente.rol.get(), Rol::cliente);
    EXPECT_EQ(cliente.nombre.get(), "Lucía");
    EXPECT_TRUE(core::auth::check_password(kPin, cliente.password_hash.get()));
    // Follows the profile's reference to make sure that the portal login belongs to the demo
    // customer and not to some other one.
    EXPECT_EQ(Cliente::objects().get({{"pk", cliente.cliente.id()}}).telefono.get(), TELEFONO_PORTAL_DEMO);
    EXPECT_EQ(PerfilUsuario::objects().get({{"telefono_login", "+34600111222"}}).rol.get(), Rol::admin);
  }
  const auto primera = claves();
  // The paths are collected before the second reset, because the rows that hold them will be gone
  // after it.
  std::vector<std::filesystem::path> logos;
  for (const ImagenBranding& i : ImagenBranding::todos().all()) logos.push_back(media_ / i.imagen.get());
  ASSERT_EQ(logos.size(), 2u);
  const std::string otra = run("reset_demo", {"--si-estoy-seguro"});
  // The files of the emptied rows are gone; the new ones are there.
  for (const auto& f : logos) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  for (const ImagenBranding& i : ImagenBranding::todos().all())
    EXPECT_TRUE(std::filesystem::exists(media_ / i.imagen.get())) << i.imagen.get();
  EXPECT_NE(otra.find("reset_demo: acceso de portal demo creado"), std::string::npos) << otra;
  EXPECT_EQ(claves(), primera);
  // Neither run may print the portal PIN or the administrator's password, although both are used
  // along the way.
  for (const std::string& salida : {out, otra}) {
    EXPECT_EQ(salida.find(kPin), std::string::npos);
    EXPECT_EQ(salida.find(kPasswordAdmin), std::string::npos);
  }
}

// The reset has to be all or nothing: when a step fails, the rows already emptied come back and
// the stored files are still there.
TEST_P(Demo, ResetDemoFailingStepLeavesTheDatabaseAsItWas) {
  const Taller real = taller("Taller real", "B81234569");
  Cliente c;
  c.taller = real.id.get();
  c.nombre = "Cliente real";
  c.save();
  // Adding a command under an existing name replaces it. This step comes after the flush, so the
  // error strikes when the tables have already been emptied.
  registry_.add({"seed_maestros_producto", "falla", [](CLI::App&) -> core::CommandRunner {
                   return [](core::CommandOutput&) { throw core::CommandError("maestros rotos"); };
                 }});
  env_ = {{"VEL_DEMO_RESET", "1"}};
  const auto storage = core::storage::default_storage();
  // A database rollback cannot bring back a deleted file. The reset must therefore leave files in
  // place until its database work has succeeded, and this one, referred to by the row below, is
  // there to check that.
  const std::string foto = storage->save("ordenes/fotos/foto.jpg", "jpeg", "image/jpeg");
  ImagenBranding propia;
  propia.taller = real.id.get();
  propia.nombre = "Logo real";
  propia.imagen = foto;
  propia.save();
  const auto antes = contenido();
  // The error of the failed step reaches the caller with its message unchanged.
  EXPECT_EQ(fallo("reset_demo", {"--si-estoy-seguro"}), "maestros rotos");
  EXPECT_EQ(contenido(), antes);
  EXPECT_TRUE(storage->exists(foto));
  EXPECT_EQ(Taller::todos().first()->nombre_comercial.get(), "Taller real");
}

TEST_P(Demo, ResetDemoWithoutTheDemoCustomerOnlySaysSo) {
  // The showcase's first customer tombstoned: no portal profile.
  env_ = {{"VEL_DEMO_RESET", "1"}};
  // bootstrap_admin runs after the seeds and before the portal access is created, so replacing it
  // gives a place to remove the customer just in time. The lookup uses objects(), hence the
  // workshop scope inside.
  registry_.add({"bootstrap_admin", "borra el cliente demo", [](CLI::App&) -> core::CommandRunner {
                   return [](core::CommandOutput&) {
                     const Taller t = *Taller::todos().first();
                     UsarTaller scope(t.id.get());
                     Cliente::objects().get({{"telefono", std::string(TELEFONO_PORTAL_DEMO)}}).soft_delete();
                   };
                 }});
  // Called through run and not fallo: a missing customer is reported in the output and the reset
  // still completes.
  const std::string out = run("reset_demo", {"--si-estoy-seguro"});
  EXPECT_NE(out.find("reset_demo: no existe el cliente 612345678; no se crea el acceso de portal.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("reset_demo: completado. Demo como recién desplegada.\n"), std::string::npos);
  // The replacement creates no administrator and the portal profile is skipped, so no profile is
  // left at all.
  EXPECT_EQ(PerfilUsuario::todos().count(), 0);
}

// Every test of this fixture runs on both engines; the PostgreSQL half is skipped when no
// connection string is configured.
INSTANTIATE_TEST_SUITE_P(Engines, Demo, ::testing::Values(TestEngine::sqlite_file, TestEngine::postgresql),
                         db::dbtest::param_name);

}  // namespace
}  // namespace demo
