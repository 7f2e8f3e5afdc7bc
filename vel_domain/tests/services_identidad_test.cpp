// Login identifiers, readable passwords, profile creation, password changes,
// the node's authentication users and sign-in across workshops.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vel_core/auth/auth.h"
#include "vel_core/auth/password.h"
#include "vel_core/errors.h"
#include "vel_core/text.h"
#include "vel_domain/services/identidad.h"
#include "vel_domain/tests/fixture_agenda_identidad.h"

namespace identidadtest {
namespace {

using namespace vel;
using namespace vel::domain;
using namespace vel::domain::services;
using core::DomainError;
using testing_support::DominioDb;
using testing_support::TestEngine;

// Gives a refusal's text so it can be compared with EXPECT_EQ. Only DomainError is caught; another
// exception type escapes and fails the test. When fn succeeds the marker "(sin error)" comes back,
// so a missing refusal shows up as a readable mismatch.
std::string error_de(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const DomainError& e) {
    return e.message();
  }
  return "(sin error)";
}

// A number without a prefix gains +34, and a leading 00 is read as "+". A foreign prefix is kept,
// so 0044 20 7946 0958 becomes +442079460958.
TEST(NormalizarTelefono, FormatsPeopleType) {
  struct Case {
    const char* typed;
    const char* expected;
  };
  // The rows include both length limits: 6001112 has seven digits and reaches the minimum of nine
  // once 34 is added, while +123456789012345 has exactly the maximum of fifteen. The separators
  // include the no-break spaces U+00A0 and U+202F, which text pasted from elsewhere can carry.
  const Case cases[] = {
      {"600 11-12 22", "+34600111222"},
      {"0034600111222", "+34600111222"},
      {"+34 600 111 222", "+34600111222"},
      {"0034 600-111-222", "+34600111222"},
      {"600111222", "+34600111222"},
      {"600.111.222", "+34600111222"},
      {"(600) 111 222", "+34600111222"},
      {"(+34) 600 11 12 22", "+34600111222"},
      {"\t600\u00a0111\u202f222\n", "+34600111222"},
      {"6001112", "+346001112"},
      {"+4915112345678", "+4915112345678"},
      {"0044 20 7946 0958", "+442079460958"},
      {"+123456789012345", "+123456789012345"},
  };
  for (const auto& c : cases) {
    // The catch turns an unexpected refusal into a failure that names the row, and the loop goes
    // on to the remaining rows.
    try {
      EXPECT_EQ(normalizar_telefono(c.typed), c.expected) << c.typed;
    } catch (const DomainError& e) {
      ADD_FAILURE() << c.typed << ": " << e.what();
    }
  }
}

TEST(NormalizarTelefono, RefusesWhatIsNotE164) {
  // The length failures sit just outside the range or well below it: +34 6001 has six digits and
  // +1234567890123456 has sixteen. Slash and underscore are not separators, unlike dot, hyphen and
  // parentheses, and full-width digits do not count as digits.
  for (const char* typed : {"+34 6001", "", "   ", "+", "600 111 22a", "+1234567890123456", "++34600111222",
                            "600/111/222", "600_111_222", "６００１１１２２２", "+34 600 111 222 ext"}) {
    EXPECT_THROW(normalizar_telefono(typed), DomainError) << typed;
  }
  // The message quotes the text as typed, with its space, not the stripped form +346001.
  EXPECT_EQ(error_de([] { normalizar_telefono("+34 6001"); }),
            "Número de teléfono inválido: '+34 6001'. Formato esperado E.164, p. ej. +34600111222 (9-15 dígitos "
            "tras el '+').");
}

TEST(NormalizarIdentificador, PhoneOrAlias) {
  struct Case {
    const char* typed;
    const char* expected;  // nullptr: refused
  };
  // An alias is trimmed but keeps its case, so "Admin" stays "Admin". The length limits are tested
  // from both sides: "abc" (3) and the 20-character alias pass, "ab" (2) and the 21-character one
  // do not. Accented letters are refused even in a name of valid length.
  const Case cases[] = {
      {" 0034 600-111-222 ", "+34600111222"},
      {"600111222", "+34600111222"},
      {"Admin", "Admin"},
      {"  jefe.taller-2 ", "jefe.taller-2"},
      {"abc", "abc"},
      {"a2345678901234567890", "a2345678901234567890"},
      {"ab", nullptr},
      {"a23456789012345678901", nullptr},
      {"1admin-x", nullptr},
      {"_admin", nullptr},
      {"josé", nullptr},
      {"ad min", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    if (c.expected) {
      EXPECT_EQ(normalizar_identificador(c.typed), c.expected) << c.typed;
    } else {
      EXPECT_THROW(normalizar_identificador(c.typed), DomainError) << c.typed;
    }
  }
  EXPECT_EQ(error_de([] { normalizar_identificador("ab"); }),
            "Identificador de login inválido: 'ab'. Usa un teléfono o un alias de 3-20 caracteres (letras, dígitos, "
            "'.', '-', '_', empezando por letra).");
  // A phone-shaped identifier reports the phone's own error.
  EXPECT_EQ(error_de([] { normalizar_identificador("+34 6001"); }).rfind("Número de teléfono inválido: '+34 6001'", 0),
            0u);
}

TEST(GenerarPasswordLegible, LengthAndAlphabet) {
  // 26 + 26 + 10 letters and digits make 62, and leaving out the five look-alikes checked below
  // gives 57. Changing the alphabet means changing this number and the two uses of 57 further
  // down.
  EXPECT_EQ(ALFABETO_PASSWORD_LEGIBLE.size(), 57u);
  for (const std::string_view prohibido : {"0", "O", "1", "l", "I"})
    EXPECT_EQ(ALFABETO_PASSWORD_LEGIBLE.find(prohibido), std::string_view::npos);

  EXPECT_EQ(generar_password_legible().size(), 10u);
  EXPECT_EQ(generar_password_legible(0), "");
  std::set<char> vistos;
  // 200 passwords of 57 characters give 11,400 draws, enough for the set to collect the whole
  // alphabet. ASSERT stops at the first foreign character instead of reporting it thousands of
  // times.
  for (int i = 0; i < 200; ++i) {
    const std::string p = generar_password_legible(57);
    ASSERT_EQ(p.size(), 57u);
    for (char c : p) {
      ASSERT_NE(ALFABETO_PASSWORD_LEGIBLE.find(c), std::string_view::npos) << c;
      vistos.insert(c);
    }
  }
  EXPECT_EQ(vistos.size(), 57u);  // every symbol drawn (missing one by chance: about 1e-85)
  // With ten characters out of 57 there are about 3.6e17 passwords, so two equal ones in a row
  // point to a generator that repeats itself, not to chance.
  EXPECT_NE(generar_password_legible(), generar_password_legible());
}

class Identidad : public DominioDb {
 protected:
  // Runs crear_perfil with the given workshop as the current one, as the service is called in
  // these tests. A DomainError passes through to the caller, which error_de relies on.
  PerfilUsuario crear(const Taller& t, DatosPerfil datos) {
    return usar_taller(t.id.get(), [&] { return crear_perfil(t.id.get(), datos); });
  }
  static std::int64_t perfiles() { return PerfilUsuario::todos().count(); }
  static std::int64_t usuarios() { return core::auth::User::todos().count(); }
  // Finds the user by its username, which is the profile's id as text, and not through the
  // profile's user column. The tests can therefore check that column against an independent
  // lookup.
  static core::auth::User usuario_de(const PerfilUsuario& p) {
    return core::auth::User::todos().get({{"username", p.id.get().str()}});
  }
};

TEST_P(Identidad, CreatesTheProfileAndItsUser) {
  // At 39 characters the name exceeds the 30 that first_name is expected to hold, and its accents
  // make a cut by bytes differ from one by characters.
  const std::string nombre = "María José Fernández de la Cuesta Ñúñez";
  const PerfilUsuario p =
      crear(taller_, {.rol = "mecanico", .telefono = "600 11 12 22", .password = "clave-1", .nombre = nombre});
  // Read again from the database, so the checks below see what was stored and not what the
  // returned object holds in memory.
  const PerfilUsuario leido = PerfilUsuario::todos().get({{"pk", p.id.get()}});
  EXPECT_EQ(leido.telefono_login.get(), "+34600111222");
  EXPECT_EQ(leido.rol.get(), Rol::mecanico);
  EXPECT_TRUE(leido.activo.get());
  EXPECT_TRUE(core::auth::check_password("clave-1", leido.password_hash.get()));
  EXPECT_EQ(leido.password_hash.get().find("clave-1"), std::string::npos);

  const core::auth::User u = usuario_de(p);
  EXPECT_EQ(leido.user.get(), u.id.get());
  // The user holds the profile's hash itself, not a second hash of the same password. That
  // equality is what lets a user be rebuilt later from the profile row alone.
  EXPECT_EQ(u.password.get(), leido.password_hash.get());
  EXPECT_EQ(u.first_name.get(), core::text::cut(nombre, 30));
  EXPECT_TRUE(u.is_active.get());
  EXPECT_TRUE(core::auth::authenticate(p.id.get().str(), "clave-1").has_value());
}

TEST_P(Identidad, CreationRefusalsWriteNothing) {
  const Taller otro = taller("Otro");
  PerfilUsuario admin = crear(taller_, {.rol = "admin", .telefono = "Admin", .password = "x"});
  crear(otro, {.rol = "admin", .telefono = "admin", .password = "x"});  // another workshop: allowed
  // Counted after the two valid creations, so any difference at the end comes from the refused
  // ones.
  const std::int64_t antes = perfiles(), usuarios_antes = usuarios();

  struct Case {
    DatosPerfil datos;
    std::string error;
  };
  // "ADMIN" collides with the stored "Admin" because identifiers are compared without regard to
  // case within a workshop. The last row takes its expected text from normalizar_identificador,
  // which shows that creation passes that error on unchanged.
  const Case cases[] = {
      {{.rol = "admin", .telefono = "ADMIN", .password = "x"},
       "Ya existe un perfil activo con el identificador 'ADMIN' en este taller."},
      {{.rol = "cliente", .telefono = "600111222", .password = "x"},
       "Un perfil con rol 'cliente' necesita un Cliente asociado."},
      {{.rol = "admin", .telefono = "ab", .password = "x"}, error_de([] { normalizar_identificador("ab"); })},
  };
  for (const auto& c : cases) EXPECT_EQ(error_de([&] { crear(taller_, c.datos); }), c.error) << c.datos.telefono;
  EXPECT_EQ(perfiles(), antes);
  // Both tables are counted, since a refusal that came too late could leave a user without a
  // profile or the reverse.
  EXPECT_EQ(usuarios(), usuarios_antes);

  // A tombstoned profile no longer holds its identifier: "admin" can be created again although it
  // differs from the old "Admin" only in case.
  usar_taller(taller_.id.get(), [&] { admin.soft_delete(); });
  EXPECT_EQ(crear(taller_, {.rol = "admin", .telefono = "admin", .password = "y"}).telefono_login.get(), "admin");
}

TEST_P(Identidad, ChangingThePasswordSynchronisesAndRebuildsTheUser) {
  PerfilUsuario p = crear(taller_, {.rol = "admin", .telefono = "jefe", .password = "vieja"});
  const std::int64_t version = PerfilUsuario::todos().get({{"pk", p.id.get()}}).version_fila.get();
  // Changed in memory only. If establecer_password saved the whole row, this name would reach the
  // database along with the new hash.
  p.nombre = "no se guarda";
  usar_taller(taller_.id.get(), [&] { establecer_password(p, "nueva"); });

  const PerfilUsuario leido = PerfilUsuario::todos().get({{"pk", p.id.get()}});
  // Exactly one step: a second versioned write in the same change would give version + 2.
  EXPECT_EQ(leido.version_fila.get(), version + 1);
  EXPECT_EQ(leido.nombre.get(), "");  // only the hash and the stamps are written
  EXPECT_TRUE(core::auth::check_password("nueva", leido.password_hash.get()));
  EXPECT_EQ(usuario_de(p).password.get(), leido.password_hash.get());
  EXPECT_FALSE(core::auth::authenticate(p.id.get().str(), "vieja").has_value());

  // Another node receives the profile row and builds its own user from the hash.
  core::auth::User::todos().delete_();
  // A modifiable copy is needed because the synchronisation also sets the user column on the
  // object it receives, which is checked two lines below.
  PerfilUsuario recibido = leido;
  const core::auth::User u = sincronizar_user_desde_perfil(recibido);
  EXPECT_EQ(recibido.user.get(), u.id.get());
  EXPECT_TRUE(core::auth::authenticate(p.id.get().str(), "nueva").has_value());
  // Repeating it changes nothing, and pointing the column bumps no version.
  EXPECT_EQ(sincronizar_user_desde_perfil(recibido).id.get(), u.id.get());
  // The table was emptied above, so a count of one means that the first call created the user and
  // the second found it again.
  EXPECT_EQ(usuarios(), 1);
  EXPECT_EQ(PerfilUsuario::todos().get({{"pk", p.id.get()}}).version_fila.get(), version + 1);
}

TEST_P(Identidad, InactiveOrTombstonedProfilesHaveInactiveUsers) {
  PerfilUsuario p = crear(taller_, {.rol = "admin", .telefono = "jefe", .password = "x"});
  p.activo = false;
  usar_taller(taller_.id.get(), [&] { p.save(); });
  EXPECT_FALSE(sincronizar_user_desde_perfil(p).is_active.get());
  // Set back to true so that the tombstone is the only reason left for the user to be inactive.
  p.activo = true;
  usar_taller(taller_.id.get(), [&] { p.soft_delete(); });
  EXPECT_FALSE(sincronizar_user_desde_perfil(p).is_active.get());
  EXPECT_FALSE(usuario_de(p).is_active.get());
}

TEST_P(Identidad, SignInAcrossWorkshops) {
  const Taller otro = taller("Otro");
  const Taller cerrado = taller("Cerrado");
  const PerfilUsuario ana = crear(taller_, {.rol = "admin", .telefono = "600111222", .password = "ana-1"});
  // The same phone as ana's, typed differently and with another password in another workshop. Both
  // normalise to +34600111222, so a sign-in without a workshop can tell them apart only by the
  // password.
  const PerfilUsuario ana_otro = crear(otro, {.rol = "admin", .telefono = "+34600111222", .password = "ana-2"});
  const PerfilUsuario jefe = crear(otro, {.rol = "admin", .telefono = "Jefe", .password = "jefe"});
  PerfilUsuario inactivo = crear(taller_, {.rol = "admin", .telefono = "600000001", .password = "x"});
  PerfilUsuario borrado = crear(taller_, {.rol = "admin", .telefono = "600000002", .password = "x"});
  crear(cerrado, {.rol = "admin", .telefono = "600000003", .password = "x"});
  usar_taller(taller_.id.get(), [&] {
    inactivo.activo = false;
    inactivo.save();
    borrado.soft_delete();
  });
  // cerrado is const, so the tombstone is written through a copy. The profile created in that
  // workshop stays active itself, which isolates the workshop's state as the reason for refusal.
  Taller cerrado_borrado = cerrado;
  cerrado_borrado.soft_delete();

  const core::Uuid uno = taller_.id.get(), dos = otro.id.get();
  struct Case {
    const char* identificador;
    const char* password;
    std::optional<core::Uuid> en;        // none: every workshop
    std::optional<core::Uuid> esperado;  // the profile id
  };
  // With a workshop given, a password that is right elsewhere does not count: "ana-2" fails in uno
  // and works in dos. Text that is no valid identifier, such as "ab", yields no profile instead of
  // the DomainError that normalising it would raise.
  const Case cases[] = {
      {"0034 600 111 222", "ana-1", uno, ana.id.get()},
      {"0034 600 111 222", "ana-2", uno, std::nullopt},
      {"600-111-222", "ana-2", dos, ana_otro.id.get()},
      {"600111222", "ana-1", std::nullopt, ana.id.get()},
      {"600111222", "ana-2", std::nullopt, ana_otro.id.get()},
      {"600111222", "otra", std::nullopt, std::nullopt},
      {"jefe", "jefe", std::nullopt, jefe.id.get()},
      {"JEFE", "jefe", dos, jefe.id.get()},
      {"jefe", "jefe", uno, std::nullopt},
      {"600000001", "x", std::nullopt, std::nullopt},  // inactive
      {"600000002", "x", std::nullopt, std::nullopt},  // tombstoned
      {"600000003", "x", std::nullopt, std::nullopt},  // tombstoned workshop
      {"699999999", "x", std::nullopt, std::nullopt},  // unknown
      {"ab", "x", std::nullopt, std::nullopt},         // not an identifier
      {"", "", uno, std::nullopt},
  };
  for (const auto& c : cases) {
    // A given workshop is also made the current one for the call. The overload without a workshop
    // runs with none entered, as it has to search across them.
    const auto p = c.en
                       ? usar_taller(*c.en, [&] { return autenticar_por_telefono(*c.en, c.identificador, c.password); })
                       : autenticar_por_telefono(c.identificador, c.password);
    EXPECT_EQ(p ? std::optional<core::Uuid>(p->id.get()) : std::nullopt, c.esperado)
        << c.identificador << " / " << c.password;
  }
}

TEST_P(Identidad, ProfilesDifferingOnlyInCaseStillSignIn) {
  // Only the administration site or two nodes at once can produce them.
  crear(taller_, {.rol = "admin", .telefono = "Jefe", .password = "uno"});
  // Saved directly, because crear_perfil would refuse "jefe" beside "Jefe". The hash therefore has
  // to be made here.
  PerfilUsuario gemelo;
  gemelo.taller = taller_.id.get();
  gemelo.telefono_login = "jefe";
  gemelo.password_hash = core::auth::make_password("dos");
  usar_taller(taller_.id.get(), [&] { gemelo.save(); });
  // Both passwords must open a profile under the same identifier, so the lookup has to try each
  // match and may not stop at the first whose password fails.
  for (const char* pw : {"uno", "dos"})
    EXPECT_TRUE(autenticar_por_telefono(taller_.id.get(), "JEFE", pw).has_value()) << pw;
  EXPECT_FALSE(autenticar_por_telefono(taller_.id.get(), "JEFE", "tres").has_value());
}

// Runs each TEST_P of the fixture once per engine. The plain TESTs above need no database and run
// once.
INSTANTIATE_TEST_SUITE_P(Engines, Identidad, ::testing::Values(TestEngine::sqlite_file, TestEngine::postgresql),
                         vel::core::db::dbtest::param_name);

}  // namespace
}  // namespace identidadtest
