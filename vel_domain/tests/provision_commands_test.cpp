// The provisioning commands on SQLite and PostgreSQL: the environment and
// its precedence, the quiet skips, idempotent reruns, the admin markers
// (re-applying the password only when the environment's changes), the site
// superuser, and the refusals with their messages and exit status.
#include "vel_domain/provision_commands.h"

#include <gtest/gtest.h>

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
#include "vel_core/tests/db_test_support.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"
#include "vel_domain/services/identidad.h"

namespace provision {
namespace {

using namespace vel;
using namespace vel::domain;
using core::Uuid;
using core::auth::User;
namespace db = core::db;
using db::dbtest::TestEngine;

// Canonical lowercase spelling. The creation test passes the same id in capitals with blanks
// around it and expects this exact text back, so the two literals must change together.
constexpr const char* kTid = "018f0000-0000-7000-8000-0000000000aa";

// The two streams are kept apart so that a test can require a refusal to reach the error stream
// while standard output stays empty.
struct Resultado {
  int status;
  std::string out;
  std::string err;
};

// Each test runs once per engine, on a database of its own, so row counts start from zero. The
// commands read their variables from env_ and not from the process, which lets a test change the
// environment by plain assignment between two runs.
class Provision : public ::testing::TestWithParam<TestEngine> {
 protected:
  void SetUp() override {
    if (GetParam() == TestEngine::postgresql && !db::dbtest::pg_dsn())
      GTEST_SKIP() << "VEL_TEST_PG_DSN no está definida";
    register_records();
    db_ = std::make_unique<db::dbtest::TestDatabase>(GetParam());
    const std::string a = db_->alias();
    // The alias is captured by value, since the router outlives this local. It ignores the model
    // and the operation, so reads and writes alike land in the test database.
    db::set_router([a](std::string_view, db::Operation) { return a; });
    // The login accounts are not part of domain_metas(), so their table is created apart. Both the
    // superuser command and the profile services write to it.
    orm::create_tables({&core::auth::register_user_record()}, a);
    orm::create_tables(domain_metas(), a);
    // A low iteration count keeps the many password hashes of these tests cheap. The scoped object
    // holds the setting until TearDown resets it.
    settings_ = std::make_unique<core::ScopedSettings>(core::Settings(nlohmann::json{{"PASSWORD_ITERATIONS", 1000}}));
    // The cloud runs strict: no command may depend on a current workshop.
    core::context::set_tenant_strict_override(true);
    // The lambda reads env_ at each call, not at registration, so variables assigned later in a
    // test are seen by the next command.
    register_provision_commands(registry_, [this] { return env_; });
  }
  // GoogleTest calls this even when SetUp skipped the test, so the pointers may still be empty;
  // reset() accepts that. The router is cleared before the database goes away, so that no query is
  // sent to an alias that no longer exists.
  void TearDown() override {
    core::context::set_tenant_strict_override(std::nullopt);
    settings_.reset();
    db::set_router(nullptr);
    db_.reset();
  }

  // Standard output of a command that succeeds.
  std::string run(const std::string& command, const std::vector<std::string>& args = {}, bool colour = false) {
    std::ostringstream out, err;
    core::CommandOutput sink(out, err, colour, colour);
    core::call_command(registry_, command, args, sink);
    // Only standard output is returned; what the command writes to the error stream is dropped. A
    // CommandError is not caught here, and fallo() depends on that.
    return out.str();
  }

  // The message of a command that must fail.
  std::string fallo(const std::string& command, const std::vector<std::string>& args = {}) {
    try {
      run(command, args);
    } catch (const core::CommandError& e) {
      // The status is checked here so that every refusal tested through this helper must also
      // carry a non-zero exit status, even where the test compares only the text.
      EXPECT_NE(e.status(), 0);
      return e.what();
    }
    // Reached only when the command returned normally. ADD_FAILURE is used because FAIL() returns
    // without a value and so cannot stand in a function that returns a string; the empty result
    // then fails the caller's comparison too.
    ADD_FAILURE() << command << " no falló";
    return {};
  }

  // The command as velmora-manage runs it: status and both streams.
  Resultado manage(const std::vector<std::string>& args) {
    // The program name takes index 0, so the command is at index 1. The other entries point into
    // the strings of args, which must stay alive and unchanged until the call ends.
    std::vector<const char*> argv{"velmora-manage"};
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    core::CommandOutput sink(out, err);
    const int status = core::run_command_line(registry_, static_cast<int>(argv.size()), argv.data(), sink);
    return {status, out.str(), err.str()};
  }

  // Saves at once, so the order of the calls decides which workshop is the oldest. The tests that
  // give no workshop rely on that order.
  static Taller taller(const std::string& nombre, const std::string& nif) {
    Taller t;
    t.nombre_comercial = nombre;
    t.razon_social = nombre + " S.L.";
    t.nif = nif;
    t.save();
    return t;
  }

  // Creation order makes at(0) the first profile created, on both engines.
  static std::vector<PerfilUsuario> perfiles() { return PerfilUsuario::todos().order_by({"creado_en"}).all(); }
  static std::optional<AjusteInterno> marcador(const std::string& clave) {
    // The key ends in the normalised identifier, not in the text of the variable: 'Admin' is found
    // under "admin" and '600 111 222' under "+34600111222". The result is empty when there is no
    // marker, so callers that dereference it rely on the command having written one.
    return AjusteInterno::objects().filter({{"clave", "bootstrap_admin_hash:" + clave}}).first();
  }

  std::unique_ptr<db::dbtest::TestDatabase> db_;
  std::unique_ptr<core::ScopedSettings> settings_;
  core::CommandRegistry registry_;
  core::Env env_;
};

TEST_P(Provision, HelpLines) {
  EXPECT_EQ(registry_.find("bootstrap_taller")->help,
            "Crea/asegura el Taller de una instancia aprovisionada con su taller_id (idempotente). Lee "
            "--taller-id/--nombre o las env VEL_BOOTSTRAP_TALLER_ID/_NOMBRE. Sin ellas: no-op.");
  EXPECT_EQ(
      registry_.find("bootstrap_admin")->help,
      "Crea los admin iniciales del taller desde variables de entorno (VEL_BOOTSTRAP_ADMIN[2]_USUARIO/_PASSWORD). "
      "Idempotente por identificador; re-aplica la password SOLO si la env cambió (marcador en AjusteInterno).");
  EXPECT_EQ(registry_.find("crear_usuario_taller")->help, "Crea un perfil de usuario (empleado) en un taller.");
  // Unlike the three help texts above, this one is checked by fragments: its wording may change as
  // long as it names the superuser and both variables.
  const std::string su = registry_.find("bootstrap_superuser")->help;
  for (const char* parte : {"superusuario", "VEL_SITIO_SUPERUSER_USUARIO", "VEL_SITIO_SUPERUSER_PASSWORD"})
    EXPECT_NE(su.find(parte), std::string::npos) << parte;
}

TEST_P(Provision, BootstrapsSkipQuietlyWithoutTheirVariables) {
  struct Caso {
    const char* command;
    core::Env env;
    std::vector<std::string> args;
    const char* linea;
  };
  const char* omitido_taller = "bootstrap_taller: sin --taller-id/--nombre (ni env), omitido\n";
  // Every case lacks one half of what its command needs. A value made only of blanks counts as
  // missing, in an option as well as in a variable. The user of the first admin and the password
  // of the second do not add up to one account.
  const Caso casos[] = {
      {"bootstrap_taller", {}, {}, omitido_taller},
      {"bootstrap_taller", {{"VEL_BOOTSTRAP_TALLER_ID", kTid}}, {}, omitido_taller},
      {"bootstrap_taller", {{"VEL_BOOTSTRAP_TALLER_NOMBRE", "Taller"}}, {"--taller-id", "  "}, omitido_taller},
      {"bootstrap_taller", {{"VEL_BOOTSTRAP_TALLER_NOMBRE", " \t "}}, {"--taller-id", kTid}, omitido_taller},
      {"bootstrap_admin", {}, {}, "bootstrap_admin: sin variables, omitido\n"},
      {"bootstrap_admin",
       {{"VEL_BOOTSTRAP_ADMIN_USUARIO", "admin"}, {"VEL_BOOTSTRAP_ADMIN2_PASSWORD", "x"}},
       {},
       "bootstrap_admin: sin variables, omitido\n"},
      {"bootstrap_admin",
       {{"VEL_BOOTSTRAP_ADMIN_USUARIO", "admin"}, {"VEL_BOOTSTRAP_ADMIN_PASSWORD", "   "}},
       {},
       "bootstrap_admin: sin variables, omitido\n"},
      {"bootstrap_superuser",
       {{"VEL_SITIO_SUPERUSER_USUARIO", "root"}},
       {},
       "bootstrap_superuser: sin variables, omitido\n"},
      {"bootstrap_superuser",
       {{"VEL_SITIO_SUPERUSER_PASSWORD", "pw"}},
       {},
       "bootstrap_superuser: sin variables, omitido\n"},
  };
  for (const auto& c : casos) {
    // The whole environment is replaced, so no variable of one case reaches the next.
    env_ = c.env;
    EXPECT_EQ(run(c.command, c.args), c.linea) << c.command;
  }
  // Counts cannot be negative, so a sum of zero proves that none of the three tables received a
  // row.
  EXPECT_EQ(Taller::todos().count() + PerfilUsuario::todos().count() + User::objects().count(), 0);
}

TEST_P(Provision, BootstrapTallerCreatesOnceAndNeverTouchesItAgain) {
  // Surrounding blanks and a non-canonical spelling of the id are accepted.
  env_ = {{"VEL_BOOTSTRAP_TALLER_ID", "  018F0000-0000-7000-8000-0000000000AA\n"},
          {"VEL_BOOTSTRAP_TALLER_NOMBRE", " Taller Norte "}};
  EXPECT_EQ(run("bootstrap_taller", {}, true),
            "\033[32;1mbootstrap_taller: Taller 'Taller Norte' creado (" + std::string(kTid) + ")\033[0m\n");
  const Taller t = Taller::todos().get();
  EXPECT_EQ(t.id.get().str(), kTid);
  EXPECT_EQ(t.nombre_comercial.get(), "Taller Norte");
  // The command knows only an id and a name, so the legal name repeats the trade name and the NIF
  // stays empty.
  EXPECT_EQ(t.razon_social.get(), "Taller Norte");
  EXPECT_EQ(t.nif.get(), "");
  EXPECT_EQ(t.version_fila.get(), 1);

  // The options win over the environment; an existing workshop (a tombstone
  // too) keeps its name.
  env_["VEL_BOOTSTRAP_TALLER_NOMBRE"] = "Otro nombre";
  const std::string ya = "bootstrap_taller: el Taller " + std::string(kTid) + " ya existía, no se toca\n";
  EXPECT_EQ(run("bootstrap_taller"), ya);
  // The row is tombstoned in place and keeps its id. The next run must still find it and must
  // neither revive it nor create a second one.
  Taller::todos().update({{"borrado_en", core::Instant::now()}});
  EXPECT_EQ(run("bootstrap_taller", {"--nombre", "Tercero"}), ya);
  EXPECT_EQ(Taller::todos().get().nombre_comercial.get(), "Taller Norte");

  const std::string otro = "018f0000-0000-7000-8000-0000000000bb";
  // Precedence is decided value by value: the id comes from the option while the name still comes
  // from the environment, where it is now 'Otro nombre'.
  EXPECT_EQ(run("bootstrap_taller", {"--taller-id", otro}),
            "bootstrap_taller: Taller 'Otro nombre' creado (" + otro + ")\n");
  EXPECT_EQ(Taller::todos().count(), 2);
}

TEST_P(Provision, BootstrapTallerRefusesAnIdThatIsNotAUuid) {
  env_ = {{"VEL_BOOTSTRAP_TALLER_ID", " 1234-no-uuid "}, {"VEL_BOOTSTRAP_TALLER_NOMBRE", "Taller"}};
  // The message quotes the id after trimming, so the blanks around the variable's value do not
  // appear in it.
  EXPECT_EQ(fallo("bootstrap_taller"), "bootstrap_taller: taller-id no es un UUID válido: '1234-no-uuid'");
  // The option replaces only the id; the name is still taken from the environment. Without that
  // name the command would skip quietly and never look at the id.
  const Resultado r = manage({"bootstrap_taller", "--taller-id", "zz"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "bootstrap_taller: taller-id no es un UUID válido: 'zz'\n");
  EXPECT_EQ(Taller::todos().count(), 0);
}

TEST_P(Provision, BootstrapAdminWithoutWorkshopWarnsAndEndsWell) {
  env_ = {{"VEL_BOOTSTRAP_ADMIN_USUARIO", "admin"}, {"VEL_BOOTSTRAP_ADMIN_PASSWORD", "secreta"}};
  // The warning goes to standard output in yellow, and the missing workshop is not an error: the
  // command line below ends with status 0.
  EXPECT_EQ(run("bootstrap_admin", {}, true),
            "\033[33mbootstrap_admin: no hay ningún taller; ejecuta seed_demo primero.\033[0m\n");
  const Resultado r = manage({"bootstrap_admin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(PerfilUsuario::todos().count(), 0);
}

TEST_P(Provision, BootstrapAdminReappliesThePasswordOnlyWhenTheEnvironmentChanges) {
  const Taller t = taller("Talleres Uno", "B00000001");
  env_ = {{"VEL_BOOTSTRAP_ADMIN_USUARIO", " Admin "}, {"VEL_BOOTSTRAP_ADMIN_PASSWORD", "env-uno"}};
  // The blanks are trimmed but the capital letter is kept, in the message, in the login and in the
  // name, which falls back to the identifier.
  EXPECT_EQ(run("bootstrap_admin", {}, true),
            "\033[32;1mbootstrap_admin: admin 'Admin' creado en taller 'Talleres Uno'\033[0m\n");
  PerfilUsuario p = perfiles().at(0);
  EXPECT_EQ(p.taller.get(), t.id.get());
  EXPECT_EQ(p.rol.get(), "admin");
  EXPECT_EQ(p.telefono_login.get(), "Admin");
  EXPECT_EQ(p.nombre.get(), "Admin");
  EXPECT_TRUE(core::auth::check_password("env-uno", p.password_hash.get()));
  // The marker is a salted hash: it verifies the password but does not hold it.
  const std::string valor = marcador("admin")->valor.get();
  EXPECT_TRUE(valor.starts_with("pbkdf2_sha256$"));
  EXPECT_EQ(valor.find("env-uno"), std::string::npos);
  EXPECT_LE(valor.size(), 200u);
  // The profile's hash and the marker come from the same password but with different salts, so
  // neither is a copy of the other.
  EXPECT_NE(valor, p.password_hash.get());

  EXPECT_EQ(run("bootstrap_admin"), "bootstrap_admin: 'Admin' ya existe, sin cambios\n");
  EXPECT_EQ(run("bootstrap_admin"), "bootstrap_admin: 'Admin' ya existe, sin cambios\n");
  // An unchanged row version shows that the two reruns did not write the profile at all, rather
  // than writing the same values again.
  EXPECT_EQ(perfiles().at(0).version_fila.get(), p.version_fila.get());

  // The workshop changes the password on its users screen: restarts keep it.
  services::establecer_password(p, "del-taller");
  // The command compares the environment with the marker, not with the profile. The marker still
  // verifies "env-uno", so the workshop's own password stays.
  EXPECT_EQ(run("bootstrap_admin"), "bootstrap_admin: 'Admin' ya existe, sin cambios\n");
  EXPECT_TRUE(core::auth::check_password("del-taller", perfiles().at(0).password_hash.get()));

  // A new environment password is applied once; "admin" shares the marker.
  env_ = {{"VEL_BOOTSTRAP_ADMIN_USUARIO", "admin"}, {"VEL_BOOTSTRAP_ADMIN_PASSWORD", "env-dos"}};
  // The marker was made from "env-uno" and does not verify "env-dos", so the password is applied
  // and the marker rewritten. The run after that matches again and changes nothing.
  EXPECT_EQ(run("bootstrap_admin"), "bootstrap_admin: 'admin' ya existe, contraseña actualizada (env nueva)\n");
  p = perfiles().at(0);
  EXPECT_TRUE(core::auth::check_password("env-dos", p.password_hash.get()));
  // The login account has the profile's id as its username and keeps its own password hash, so
  // both records must be updated together.
  EXPECT_TRUE(User::objects().get({{"username", p.id.get().str()}}).check_password("env-dos"));
  EXPECT_EQ(run("bootstrap_admin"), "bootstrap_admin: 'admin' ya existe, sin cambios\n");
  EXPECT_EQ(PerfilUsuario::todos().count(), 1);
  EXPECT_EQ(AjusteInterno::objects().count(), 1);
}

TEST_P(Provision, BootstrapAdminSeedsTheMarkerOfAnOlderAccountAndDistrustsForeignMarkers) {
  taller("Talleres Uno", "B00000001");
  // Created through the service, so the profile exists without a marker, as an account does that
  // the command did not create.
  PerfilUsuario viejo = services::crear_perfil(Taller::todos().get().id.get(),
                                               {.rol = "admin", .telefono = "+34600111222", .password = "propia"});
  env_ = {{"VEL_BOOTSTRAP_ADMIN_TELEFONO", "600 111 222"}, {"VEL_BOOTSTRAP_ADMIN_PASSWORD", "env"}};
  // '600 111 222' loses its blanks and gains the +34 prefix, which finds the profile, while the
  // message quotes it as written. With no marker to compare, the command stores one for "env" and
  // leaves "propia" in place: the marker records what the environment said, not what the profile
  // accepts.
  EXPECT_EQ(run("bootstrap_admin"), "bootstrap_admin: '600 111 222' ya existe, marcador sembrado (password intacta)\n");
  EXPECT_TRUE(core::auth::check_password("propia", perfiles().at(0).password_hash.get()));
  EXPECT_TRUE(core::auth::check_password("env", marcador("+34600111222")->valor.get()));
  EXPECT_EQ(run("bootstrap_admin"), "bootstrap_admin: '600 111 222' ya existe, sin cambios\n");

  // A marker in any other form (here a bare digest) never verifies: the
  // environment's own password is applied again.
  AjusteInterno m = *marcador("+34600111222");
  m.valor = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  m.save();
  EXPECT_EQ(run("bootstrap_admin"), "bootstrap_admin: '600 111 222' ya existe, contraseña actualizada (env nueva)\n");
  EXPECT_TRUE(core::auth::check_password("env", perfiles().at(0).password_hash.get()));
  EXPECT_GT(perfiles().at(0).version_fila.get(), viejo.version_fila.get());
}

TEST_P(Provision, BootstrapAdminGoesOnPastABadAccountInTheOldestWorkshop) {
  Taller primero = taller("Primero", "B00000001");
  taller("Segundo", "B00000002");
  primero.soft_delete();  // tombstoned workshops count as well
  env_ = {{"VEL_BOOTSTRAP_ADMIN_USUARIO", "ab"},
          {"VEL_BOOTSTRAP_ADMIN_TELEFONO", "600111222"},  // ignored: USUARIO is set
          {"VEL_BOOTSTRAP_ADMIN_PASSWORD", "uno"},
          {"VEL_BOOTSTRAP_ADMIN2_USUARIO", "0034 600-999-888"},
          {"VEL_BOOTSTRAP_ADMIN2_PASSWORD", "dos"}};
  // 'ab' is one character short of the minimum of 3, so the first account is refused in red on
  // standard output, and the second is still handled. '0034 600-999-888' loses its blanks and
  // dashes, and its leading 00 becomes a plus sign: '+34600999888'.
  EXPECT_EQ(run("bootstrap_admin", {}, true),
            "\033[31;1mbootstrap_admin: Identificador de login inválido: 'ab'. Usa un teléfono o un alias de 3-20 "
            "caracteres (letras, dígitos, '.', '-', '_', empezando por letra).\033[0m\n"
            "\033[32;1mbootstrap_admin: admin '+34600999888' creado en taller 'Primero'\033[0m\n");
  const auto ps = perfiles();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].taller.get(), primero.id.get());
  EXPECT_EQ(ps[0].nombre.get(), "+34600999888");
  // On this rerun the first account is still invalid and the second already exists; neither makes
  // the exit status non-zero.
  EXPECT_EQ(manage({"bootstrap_admin"}).status, 0);
}

TEST_P(Provision, BootstrapSuperuserTakesTheEnvironmentAsTheTruthEveryRun) {
  env_ = {{"VEL_SITIO_SUPERUSER_USUARIO", " "},
          {"VEL_SITIO_SUPERUSER_USERNAME", " soporte "},
          {"VEL_SITIO_SUPERUSER_PASSWORD", "clave-env"}};
  // A blank first variable counts as absent, so the name comes from the alternative one, trimmed.
  EXPECT_EQ(run("bootstrap_superuser", {}, true),
            "\033[32;1mbootstrap_superuser: superusuario 'soporte' creado\033[0m\n");
  User u = User::objects().get();
  EXPECT_EQ(u.username.get(), "soporte");
  EXPECT_TRUE(u.is_staff.get() && u.is_superuser.get() && u.is_active.get());
  EXPECT_TRUE(u.check_password("clave-env"));
  EXPECT_FALSE(PerfilUsuario::todos().exists());

  // Staff, active and password are all spoiled by hand. The next run must restore the three, since
  // this command keeps no marker and applies the environment each time.
  u.is_staff = false;
  u.is_active = false;
  u.set_password("otra");
  u.save();
  EXPECT_EQ(run("bootstrap_superuser"), "bootstrap_superuser: superusuario 'soporte' actualizado\n");
  u = User::objects().get();
  EXPECT_TRUE(u.is_staff.get() && u.is_superuser.get() && u.is_active.get());
  EXPECT_TRUE(u.check_password("clave-env"));

  // The first name wins over its alternative.
  env_["VEL_SITIO_SUPERUSER_USUARIO"] = "root";
  // Both names are now set and 'root' is used. The command looks only for that username, so
  // 'soporte' remains as a second account.
  EXPECT_EQ(run("bootstrap_superuser"), "bootstrap_superuser: superusuario 'root' creado\n");
  EXPECT_EQ(User::objects().count(), 2);
}

TEST_P(Provision, CrearUsuarioTallerInTheFirstOrTheNamedWorkshop) {
  const std::vector<std::string> base{"--telefono", "600 111 222", "--password", "pw", "--rol", "mecanico"};
  EXPECT_EQ(fallo("crear_usuario_taller", base),
            "No hay ningún taller en la base de datos. Ejecuta 'seed_demo' o crea un taller antes.");

  const Taller uno = taller("Talleres Uno", "B00000001");
  const Taller dos = taller("Talleres Dos", "B00000002");
  // Each call starts from a fresh copy of base, so the extra options of one command do not pile up
  // in the next.
  auto con = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  EXPECT_EQ(run("crear_usuario_taller", con({"--nombre", "Luis"}), true),
            "\033[32;1mUsuario creado: +34600111222 | rol=mecanico | taller=Talleres Uno\033[0m\n");
  // The same telephone is accepted again because an identifier has to be unique only within its
  // workshop. Without --taller-nif the first workshop is taken, as in the run above.
  EXPECT_EQ(run("crear_usuario_taller", con({"--taller-nif", "B00000002"})),
            "Usuario creado: +34600111222 | rol=mecanico | taller=Talleres Dos\n");
  const auto ps = perfiles();
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].taller.get(), uno.id.get());
  EXPECT_EQ(ps[0].nombre.get(), "Luis");
  EXPECT_EQ(ps[1].taller.get(), dos.id.get());
  EXPECT_TRUE(core::auth::check_password("pw", ps[1].password_hash.get()));
  EXPECT_TRUE(ps[1].user.get().has_value());
}

TEST_P(Provision, CrearUsuarioTallerRefusals) {
  taller("Talleres Uno", "B00000001");
  run("crear_usuario_taller", {"--telefono", "+34600111222", "--password", "pw", "--rol", "admin"});
  struct Caso {
    std::vector<std::string> args;
    std::string mensaje;
  };
  // Each case breaks a single rule. The first repeats the existing login in its national spelling
  // and with another role, which still clashes. '+34 6001' has only 6 digits after the plus sign,
  // below the minimum of 9. The last uses a free telephone so that only the NIF is refused.
  const Caso casos[] = {
      {{"--telefono", "600111222", "--password", "pw", "--rol", "facturacion"},
       "Ya existe un perfil activo con el identificador '+34600111222' en este taller."},
      {{"--telefono", "600111333", "--password", "pw", "--rol", "cliente"},
       "Un perfil con rol 'cliente' necesita un Cliente asociado."},
      {{"--telefono", "+34 6001", "--password", "pw", "--rol", "admin"},
       "Número de teléfono inválido: '+34 6001'. Formato esperado E.164, p. ej. +34600111222 (9-15 dígitos tras el "
       "'+')."},
      {{"--telefono", "600111333", "--password", "pw", "--rol", "admin", "--taller-nif", "X0000000"},
       "No se encontró ningún taller con NIF 'X0000000'."},
  };
  for (const auto& c : casos) EXPECT_EQ(fallo("crear_usuario_taller", c.args), c.mensaje);

  // Bad options stop before anything runs, with a non-zero status.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"crear_usuario_taller", "--telefono", "600111333", "--password", "pw", "--rol",
                                 "jefe"},
        std::vector<std::string>{"crear_usuario_taller", "--telefono", "600111333", "--rol", "admin"}}) {
    const Resultado r = manage(args);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }
  // The telephone here is invalid as well, but the error must name the rejected role.
  EXPECT_NE(manage({"crear_usuario_taller", "--telefono", "1", "--password", "pw", "--rol", "jefe"}).err.find("jefe"),
            std::string::npos);
  EXPECT_EQ(PerfilUsuario::todos().count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, Provision, ::testing::Values(TestEngine::sqlite_file, TestEngine::postgresql),
                         db::dbtest::param_name);

}  // namespace
}  // namespace provision
