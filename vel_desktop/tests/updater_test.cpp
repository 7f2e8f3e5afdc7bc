/*
 * Exercises the self-update from a signed repository to the installed program, with repositories
 * that RepoTuf publishes in temporary folders. One start downloads a newer version, stages it and
 * writes a pending record; the next start verifies record, archive and staging again and calls the
 * installer, which the fixture replaces with a recorder. comprobar_a_demanda runs the check
 * without installing and answers with a state. Environment variables supply the base folder, root,
 * URL and installation folder, so a test changes them before it asks for ctx(). Tests outside the
 * fixture cover version comparison, the real installer and the Windows batch text.
 */
#include "vel_desktop/updater.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "desktop_test_support.h"
#include "repo_tuf_support.h"
#include "vel_core/datetime.h"
#include "vel_core/log.h"
#include "vel_core/version.h"

namespace vel::desktop::updater {
namespace {

namespace fs = std::filesystem;
using test::Miembro;
using test::RepoTuf;

// Has to stay above core::kVersion, or the fixture's repository would offer no update; 0.0.1 and
// 0.0.2 below play the opposite part.
const std::string kNueva = "99.0.0";
const std::string kArchivo = "Velmora-99.0.0.tar.gz";

// The version is part of both files' contents, so two versions never share a hash. For 99.0.0,
// datos.txt has 3000 + 6 = 3006 bytes, the size checked after staging.
std::vector<Miembro> programa(const std::string& version) {
  return {{"Velmora.exe", "ejecutable " + version},
          {"lib", "", Miembro::carpeta},
          {"lib/datos.txt", std::string(3000, 'x') + version}};
}

// The installed program is this build's; the repository and the work area
// are folders of the test; the installer only records its call.
class Updater : public testing::Test {
 protected:
  void SetUp() override {
    repo_.publicar({{kArchivo, test::tar_gz(programa(kNueva))}});
    fs::create_directories(instalacion_);
  }

  // Built anew at each call, so it comes after the environment overrides of the test. The recorder
  // returns to its caller, unlike a successful instalar, and it captures this, so the context must
  // not outlive the fixture.
  Contexto ctx() {
    Contexto c = contexto();
    c.instalador = [this](const fs::path& src, const fs::path& dst, const OpcionesInstalador& o) {
      instalaciones_.push_back({src, dst, o.batch_template});
    };
    return c;
  }

  // Returns the message part of the updater's warnings: a line ending in " vel.desktop.updater:
  // sin red" gives "sin red". The cut is at the first colon followed by a space, so the fields
  // before the logger name must not contain one.
  std::vector<std::string> avisos(const core::log::Capture& cap) const {
    std::vector<std::string> out;
    for (const auto& l : cap.lines())
      if (l.find(" vel.desktop.updater: ") != std::string::npos && l.find(" warning ") != std::string::npos)
        out.push_back(l.substr(l.find(": ") + 2));
    return out;
  }

  struct Instalacion {
    fs::path src, dst;
    std::string batch;
  };

  // The order of these members matters: base_, instalacion_ and repo_ are built from tmp_, and the
  // environment variables and rutas_ from those.
  test::TempDir tmp_;
  fs::path base_ = tmp_.path() / "base";
  fs::path instalacion_ = tmp_.path() / "instalado";
  RepoTuf repo_{tmp_.path() / "repo"};
  test::EnvVar e1_{"VEL_DATA_BASE", base_.string()};
  test::EnvVar e2_{"VEL_UPDATE_FORCE", "1"};
  test::EnvVar e3_{"VEL_UPDATE_ROOT", repo_.root_inicial().string()};
  // The two extra slashes are there for repo_base() to drop, which EnableRule checks.
  test::EnvVar e4_{"VEL_UPDATE_URL", repo_.url() + "//"};
  test::EnvVar e5_{"VEL_UPDATE_INSTALL_DIR", instalacion_.string()};
  // Left without a value so that a setting in the developer's own environment cannot switch the
  // updater off here.
  test::EnvVar e6_{"VEL_NO_UPDATE", std::nullopt};
  Rutas rutas_ = rutas_en(base_ / "update");
  std::vector<Instalacion> instalaciones_;
};

TEST_F(Updater, NewerVersionIsStagedAtOneStartAndInstalledAtTheNext) {
  core::log::Capture cap;
  check_and_apply(false, ctx());

  // Staged: the record, the archive and the extracted files; nothing installed.
  EXPECT_TRUE(instalaciones_.empty());
  const auto registro = leer_pendiente(rutas_);
  ASSERT_TRUE(registro);
  const fs::path archive = rutas_.targets / kArchivo;
  // The expected object is an nlohmann::json, which sorts its keys, so this compares contents
  // only; the key order in the file needs the check on the raw text that follows.
  EXPECT_EQ(registro->dump(), nlohmann::json({{"version", kNueva},
                                              {"staging", rutas_.staging.string()},
                                              {"archive", archive.string()},
                                              {"sha256", sha256_archivo(archive)},
                                              {"length", fs::file_size(archive)}})
                                  .dump());
  // Written in the record's key order with a 2-space indent.
  EXPECT_TRUE(test::read_text(rutas_.pendiente).starts_with("{\n  \"version\": \"99.0.0\",\n  \"staging\""));
  EXPECT_EQ(test::read_text(rutas_.staging / "Velmora.exe"), "ejecutable 99.0.0");
  EXPECT_EQ(fs::file_size(rutas_.staging / "lib" / "datos.txt"), 3006u);
  EXPECT_FALSE(fs::exists(rutas_.pendiente.string() + ".tmp"));
  EXPECT_NE(cap.text().find("Actualización 99.0.0 descargada y preparada (se aplicará al próximo arranque)."),
            std::string::npos);
  EXPECT_TRUE(avisos(cap).empty()) << cap.text();

  // Next start: verified again and handed to the installer.
  check_and_apply(false, ctx());
  ASSERT_EQ(instalaciones_.size(), 1u);
  EXPECT_EQ(instalaciones_[0].src, rutas_.staging);
  EXPECT_EQ(instalaciones_[0].dst, instalacion_);
  EXPECT_EQ(instalaciones_[0].batch, "");  // no options off Windows
  EXPECT_NE(cap.text().find("Aplicando actualización pendiente 99.0.0…"), std::string::npos);
}

// Each case lets one start stage the update, alters what lies on disk and expects the next start
// to refuse it, install nothing and stage a good copy again.
TEST_F(Updater, StagedFilesChangedBetweenStartsAreDiscardedAndDownloadedAgain) {
  struct Case {
    std::string que;
    std::function<void(const Rutas&)> cambio;
  };
  const Case cases[] = {
      {"fichero cambiado", [](const Rutas& r) { test::escribir(r.staging / "Velmora.exe", "ejecutable 66.6.6"); }},
      {"fichero de más", [](const Rutas& r) { test::escribir(r.staging / "lib" / "extra.dll", "x"); }},
      {"fichero borrado", [](const Rutas& r) { fs::remove(r.staging / "lib" / "datos.txt"); }},
      {"enlace en staging", [](const Rutas& r) { fs::create_symlink("/etc/passwd", r.staging / "lib" / "enlace"); }},
      {"archive cambiado", [](const Rutas& r) { test::escribir(r.targets / kArchivo, "otro"); }},
      {"archive, staging y registro cambiados a la par",
       [](const Rutas& r) {
         // Consistent with each other, but not what the repository signed.
         const fs::path archive = r.targets / kArchivo;
         // 66.6.6 is as long as 99.0.0, so the extracted files keep their sizes and differ only in
         // content.
         test::escribir(archive, test::tar_gz(programa("66.6.6")));
         extraer_archive(archive, r.staging);
         escribir_pendiente(r, {.version = kNueva,
                                .staging = r.staging,
                                .archive = archive.string(),
                                .sha256 = sha256_archivo(archive),
                                .length = fs::file_size(archive)});
         // Proves that archive, hash, length and staging agree with each other, so the refusal
         // later has to come from the signed metadata. A failed ASSERT here leaves only the
         // lambda, not the test.
         ASSERT_TRUE(_verificar_artefacto(archive, sha256_archivo(archive), fs::file_size(archive), r.staging));
       }},
      {"registro sin hash",
       [](const Rutas& r) {
         // The rest of the record stays valid, so the case shows that an empty hash counts as a
         // failure and not as nothing to compare.
         auto j = *leer_pendiente(r);
         j["sha256"] = "";
         test::escribir(r.pendiente, j.dump());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.que);
    // Removes the stored metadata, archive and record of the previous case, so that the next call
    // is a first start again.
    fs::remove_all(base_);
    check_and_apply(false, ctx());
    ASSERT_TRUE(leer_pendiente(rutas_));
    c.cambio(rutas_);
    // Opened after the change, so it holds only what the second start logs.
    core::log::Capture cap;

    check_and_apply(false, ctx());

    EXPECT_TRUE(instalaciones_.empty());
    const auto lineas = avisos(cap);
    ASSERT_FALSE(lineas.empty());
    // Other warnings may come before it with the cause; the discard has to be the last one.
    EXPECT_EQ(lineas.back(),
              "Re-verificación de la actualización 99.0.0 FALLIDA: artefacto preparado corrupto o manipulado; se "
              "descarta y se reintentará la descarga.");
    // The same start downloads and stages it again, cleanly.
    ASSERT_TRUE(leer_pendiente(rutas_));
    EXPECT_EQ(test::read_text(rutas_.staging / "Velmora.exe"), "ejecutable 99.0.0");
    EXPECT_TRUE(_verificar_artefacto(rutas_.targets / kArchivo, sha256_archivo(rutas_.targets / kArchivo),
                                     fs::file_size(rutas_.targets / kArchivo), rutas_.staging));
  }
}

TEST_F(Updater, StaleOrEmptyStagedUpdatesAreCleared) {
  // A record of the installed version: record and staging go, then a normal check.
  fs::create_directories(rutas_.staging);
  test::escribir(rutas_.staging / "viejo.txt", "x");
  escribir_pendiente(rutas_,
                     {.version = core::kVersion, .staging = rutas_.staging, .archive = "", .sha256 = "", .length = 0});
  Contexto sin_repo = ctx();
  // A repository folder that does not exist keeps the check that follows from staging 99.0.0
  // again, so the disk shows the effect of the clearing alone.
  sin_repo.repo_base = "file://" + (tmp_.path() / "no-hay").string();
  check_and_apply(false, sin_repo);
  EXPECT_FALSE(fs::exists(rutas_.pendiente));
  EXPECT_FALSE(fs::exists(rutas_.staging / "viejo.txt"));

  // A newer record over an empty staging folder: the record goes, the folder stays.
  fs::create_directories(rutas_.staging);
  escribir_pendiente(rutas_, {.version = kNueva, .staging = rutas_.staging, .archive = "", .sha256 = "", .length = 0});
  check_and_apply(false, sin_repo);
  EXPECT_FALSE(fs::exists(rutas_.pendiente));
  EXPECT_TRUE(fs::is_directory(rutas_.staging));
  EXPECT_TRUE(instalaciones_.empty());
}

TEST_F(Updater, ARecordNamingAnotherFolderNeverRemovesOrInstallsIt) {
  const fs::path ajena = tmp_.path() / "documentos";
  test::escribir(ajena / "factura.pdf", "x");
  Contexto sin_repo = ctx();
  sin_repo.repo_base = "file://" + (tmp_.path() / "no-hay").string();
  // The two versions take different paths: a record of the installed version leads to clearing its
  // staging, a newer one to installing from it. Neither may act on a folder just because the
  // record names it.
  for (const std::string& version : {std::string(core::kVersion), kNueva}) {
    SCOPED_TRACE(version);
    escribir_pendiente(rutas_, {.version = version, .staging = ajena, .archive = "", .sha256 = "", .length = 0});
    check_and_apply(false, sin_repo);
    EXPECT_FALSE(fs::exists(rutas_.pendiente));
    EXPECT_EQ(test::read_text(ajena / "factura.pdf"), "x");
    EXPECT_TRUE(instalaciones_.empty());
  }
}

TEST_F(Updater, UntrustworthyRepositoriesAreRefusedAndNothingIsStaged) {
  using Comprobar = std::function<void()>;
  // preparar receives the repository and a callback that runs one more good check, for cases where
  // the client must first accept an intermediate state.
  struct Case {
    std::string que;
    std::function<void(RepoTuf&, const Comprobar&)> preparar;  // after a first good refresh
  };
  const auto nueva = [] { return std::map<std::string, std::string>{{kArchivo, test::tar_gz(programa(kNueva))}}; };
  // Newer than the 0.0.1 already published but older than the program, so the client stores the
  // new metadata and still answers "al_dia".
  const auto vieja = [] {
    return std::map<std::string, std::string>{{"Velmora-0.0.2.tar.gz", test::tar_gz(programa("0.0.2"))}};
  };
  // Adds members to an otherwise valid program before it is signed. Signatures, length and hashes
  // all match, so only the handling of the archive's members can refuse it.
  const auto con = [](std::vector<Miembro> extra) {
    auto m = programa(kNueva);
    m.insert(m.end(), extra.begin(), extra.end());
    return std::map<std::string, std::string>{{kArchivo, test::tar_gz(m)}};
  };
  const Case cases[] = {
      {"timestamp caducado",
       [&](RepoTuf& r, const Comprobar&) {
         r.expira_timestamp = "2020-01-01T00:00:00Z";
         r.publicar(nueva());
       }},
      {"targets caducados",
       [&](RepoTuf& r, const Comprobar&) {
         r.expira = "2020-01-01T00:00:00Z";
         r.publicar(nueva());
       }},
      {"timestamp vuelto atrás",
       [&](RepoTuf& r, const Comprobar& comprobar) {
         // Kept so that a correctly signed but older timestamp can be put back after the client
         // has stored version 2.
         const std::string v1 = test::leer_todo(r.metadata() / "timestamp.json");
         r.publicar(vieja());
         comprobar();  // the client now trusts timestamp 2
         test::escribir(r.metadata() / "timestamp.json", v1);
       }},
      {"targets vueltos atrás",
       [&](RepoTuf& r, const Comprobar& comprobar) {
         r.publicar(vieja());
         comprobar();            // trusts targets 2
         // The refusal comes from the snapshot step, which finds targets.json at version 1 where
         // the stored snapshot lists 2.
         r.version_targets = 0;  // a newer snapshot naming targets 1 again
         r.publicar(nueva());
       }},
      {"longitud distinta",
       [&](RepoTuf& r, const Comprobar&) {
         r.publicar(nueva());
         // One byte beyond the signed length, which is also the limit given to the download.
         test::escribir(r.metadata().parent_path() / "targets" / kArchivo, nueva().begin()->second + "x");
       }},
      {"hash distinto",
       [&](RepoTuf& r, const Comprobar&) {
         r.publicar(nueva());
         const fs::path f = r.metadata().parent_path() / "targets" / kArchivo;
         std::string bytes = test::leer_todo(f);
         // XOR with a nonzero value changes the byte whatever it was, and with the length
         // unchanged only the hash can tell.
         bytes[bytes.size() / 2] ^= 0x55;  // same length
         test::escribir(f, bytes);
       }},
      {"pocas firmas",
       [&](RepoTuf& r, const Comprobar&) {
         // Both keys must now sign. The new root tells the client so, and publishing with one
         // signature gives 1 valid key against a threshold of 2.
         r.roles_["targets"] = {{&r.objetivos_[0], &r.objetivos_[1]}, 2};
         r.nueva_root({&r.raiz_[0]});
         r.publicar(nueva(), std::vector<const test::Clave*>{&r.objetivos_[0]});
       }},
      {"firma de otra clave",
       [&](RepoTuf& r, const Comprobar&) { r.publicar(nueva(), std::vector<const test::Clave*>{&r.objetivos_[1]}); }},
      {"root nueva sin firma de la anterior",
       [&](RepoTuf& r, const Comprobar&) {
         // This root is signed by the key it lists itself, so it passes the check against its own
         // keys and fails the one against the previous root.
         r.roles_["root"] = {{&r.raiz_[1]}, 1};
         r.nueva_root({&r.raiz_[1]});
         r.publicar(nueva());
       }},
      {"archive con enlace",
       [&](RepoTuf& r, const Comprobar&) {
         r.publicar(con({{"lib/enlace", "/etc/passwd", Miembro::enlace}}));
       }},
      {"archive con enlace duro",
       [&](RepoTuf& r, const Comprobar&) {
         r.publicar(con({{"lib/duro", "Velmora.exe", Miembro::enlace_duro}}));
       }},
      {"archive con ../",
       [&](RepoTuf& r, const Comprobar&) {
         // From lib, the two steps up lead to the folder above the extraction folder, which is why
         // fuera.txt is also looked for in rutas_.base.
         r.publicar(con({{"lib/../../fuera.txt", "x"}}));
       }},
      {"archive con ruta absoluta",
       [&](RepoTuf& r, const Comprobar&) {
         r.publicar(con({{(tmp_.path() / "fuera.txt").string(), "x"}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.que);
    fs::remove_all(base_);
    // The index of the case, from the address of c within the array, gives each one its own
    // repository folder.
    RepoTuf repo(tmp_.path() / ("repo-" + std::to_string(&c - cases)));
    repo.publicar({{"Velmora-0.0.1.tar.gz", test::tar_gz(programa("0.0.1"))}});  // nothing newer yet
    test::EnvVar root("VEL_UPDATE_ROOT", repo.root_inicial().string());
    test::EnvVar url("VEL_UPDATE_URL", repo.url());
    // This first check stores a full set of metadata; without it the rollback cases would have
    // nothing to compare against.
    ASSERT_EQ(comprobar_a_demanda(ctx()).estado, "al_dia");
    // An ASSERT inside the callback returns only from the callback, so a failure there is recorded
    // while the case goes on.
    c.preparar(repo, [&] { ASSERT_EQ(comprobar_a_demanda(ctx()).estado, "al_dia"); });
    core::log::Capture cap;

    const auto r = comprobar_a_demanda(ctx());

    EXPECT_EQ(r.estado, "error");
    EXPECT_EQ(r.version_nueva, "");
    EXPECT_FALSE(fs::exists(rutas_.pendiente));
    EXPECT_FALSE(fs::exists(tmp_.path() / "fuera.txt"));
    EXPECT_FALSE(fs::exists(rutas_.base / "fuera.txt"));
    EXPECT_EQ(avisos(cap).size(), 1u) << cap.text();
    // The start-up step logs the same failure its own way and goes on.
    core::log::Capture cap2;
    // Nothing was repaired in the repository, so the start-up check meets the same refusal; it
    // must log it and return, not let an exception stop the program.
    check_and_apply(false, ctx());
    EXPECT_NE(cap2.text().find("El auto-update falló en el arranque (se reintentará)."), std::string::npos);
    EXPECT_TRUE(instalaciones_.empty());
  }
}

TEST_F(Updater, RootRotationIsFollowedThroughEachIntermediateRoot) {
  // Both layouts are tried because with consistent snapshots the names requested change: the
  // snapshot and targets metadata carry their version as a prefix, and target files a hash.
  for (const bool consistente : {false, true}) {
    SCOPED_TRACE(consistente);
    fs::remove_all(base_);
    RepoTuf repo(tmp_.path() / (consistente ? "rot-c" : "rot"));
    repo.consistente = consistente;
    repo.nueva_root({&repo.raiz_[0]});  // root 2, same keys, now with the chosen layout
    test::EnvVar root("VEL_UPDATE_ROOT", repo.root_inicial().string());
    test::EnvVar url("VEL_UPDATE_URL", repo.url());
    // Root 3 moves to key B (signed by A and B); root 4 to key C with new
    // targets keys, signed by B and C only: root 1's key A signs nothing of it.
    repo.roles_["root"] = {{&repo.raiz_[1]}, 1};
    repo.nueva_root({&repo.raiz_[0], &repo.raiz_[1]});
    repo.roles_["root"] = {{&repo.raiz_[2]}, 1};
    repo.roles_["targets"] = {{&repo.objetivos_[1]}, 1};
    repo.nueva_root({&repo.raiz_[1], &repo.raiz_[2]});
    repo.publicar({{kArchivo, test::tar_gz(programa(kNueva))}});

    const auto r = comprobar_a_demanda(ctx());

    EXPECT_EQ(r.estado, "preparada");
    EXPECT_EQ(r.version_nueva, kNueva);
    const auto trusted = nlohmann::json::parse(test::read_text(rutas_.metadata / "root.json"));
    // The client starts at root 1, so version 4 means that it fetched and accepted roots 2, 3 and
    // 4 in turn.
    EXPECT_EQ(trusted["signed"]["version"], 4);
  }
}

TEST_F(Updater, OnDemandCheckAnswersItsFourStates) {
  EXPECT_EQ(comprobar_a_demanda(ctx()).estado, "preparada");
  // The second call finds the update already staged and has to answer the same way.
  EXPECT_EQ(comprobar_a_demanda(ctx()).version_nueva, kNueva);
  EXPECT_TRUE(instalaciones_.empty());  // never installs

  RepoTuf viejo(tmp_.path() / "viejo");
  // The other archive has a higher version but not the program's name, so it must not count as an
  // update.
  viejo.publicar({{"Velmora-0.0.1.tar.gz", test::tar_gz(programa("0.0.1"))},
                  {"Otro-99.0.0.tar.gz", test::tar_gz(programa("99.0.0"))}});
  // The metadata stored from repo_ belongs to other keys and must go before the root of viejo is
  // used.
  fs::remove_all(base_);
  {
    test::EnvVar root("VEL_UPDATE_ROOT", viejo.root_inicial().string());
    test::EnvVar url("VEL_UPDATE_URL", viejo.url());
    const auto r = comprobar_a_demanda(ctx());
    EXPECT_EQ(r.estado, "al_dia");
    EXPECT_EQ(r.version_nueva, "");
  }
  {
    test::EnvVar url("VEL_UPDATE_URL", "file://" + (tmp_.path() / "sin-red").string());
    fs::remove_all(base_);
    // The folder does not exist. A missing next root just ends the rotation, so the error comes
    // from the missing timestamp.json.
    EXPECT_EQ(comprobar_a_demanda(ctx()).estado, "error");
  }
  // The test binary is not a packaged program, so without the forcing variable the updater is off.
  // The override lasts until the test ends, so it has to come after the other states.
  test::EnvVar off("VEL_UPDATE_FORCE", std::nullopt);
  EXPECT_EQ(comprobar_a_demanda().estado, "deshabilitado");
}

TEST_F(Updater, EnableRule) {
  const fs::path placeholder = tmp_.path() / "placeholder.json";
  // Its type is "root", so only the marker key sets it apart from a real root; the next file
  // covers the wrong type.
  test::escribir(placeholder, R"({"_velmora_placeholder": true, "signed": {"_type": "root"}})");
  const fs::path otro_tipo = tmp_.path() / "otro.json";
  test::escribir(otro_tipo, R"({"signed": {"_type": "targets"}})");
  const fs::path no_json = tmp_.path() / "no.json";
  test::escribir(no_json, "esto no es JSON");
  struct Case {
    std::string que;
    std::optional<std::string> no_update, force, root;
    bool no_window, habilitado;
  };
  const std::string bueno = repo_.root_inicial().string();
  const Case cases[] = {
      {"todo en orden", std::nullopt, "1", bueno, false, true},
      {"VEL_NO_UPDATE=0 también apaga", "0", "1", bueno, false, false},
      {"VEL_NO_UPDATE vacío no apaga", "", "1", bueno, false, true},
      {"sin ventana nunca", std::nullopt, "1", bueno, true, false},
      {"sin empaquetar ni forzar", std::nullopt, std::nullopt, bueno, false, false},
      {"root de marcador", std::nullopt, "1", placeholder.string(), false, false},
      {"root de otro tipo", std::nullopt, "1", otro_tipo.string(), false, false},
      {"root que no es JSON", std::nullopt, "1", no_json.string(), false, false},
      {"root que no existe", std::nullopt, "1", (tmp_.path() / "falta.json").string(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.que);
    // Declared inside the loop, so each case's values end before the next case sets its own.
    test::EnvVar a("VEL_NO_UPDATE", c.no_update), b("VEL_UPDATE_FORCE", c.force), r("VEL_UPDATE_ROOT", c.root);
    EXPECT_EQ(_habilitado(c.no_window), c.habilitado);
  }
  // The delivered placeholder keeps the program's updater off.
  test::EnvVar r("VEL_UPDATE_ROOT",
                 (fs::path(std::getenv("VEL_SOURCE_DIR")) / "vel_desktop/trusted_root.json").string());
  EXPECT_FALSE(_habilitado(false));
  EXPECT_EQ(repo_base(), repo_.url());  // trailing slashes dropped
}

// Expected values are 1 when a is newer, -1 when it is older, 0 when they are equal and nullopt
// when either text is not a version.
TEST(UpdaterVersiones, Comparer) {
  struct Case {
    std::string a, b;
    std::optional<int> cmp;
  };
  // Parts compare as numbers, so 1.10.0 is above 1.9.0 and rc10 above rc2; missing parts count as
  // zero, so 1.2 equals 1.2.0. Pre-releases order as a, b, rc and then the release itself.
  const Case cases[] = {
      {"1.10.0", "1.9.0", 1},        {"1.9.0", "1.10.0", -1},
      {"1.2", "1.2.0", 0},           {"2.0.0", "1.99.99", 1},
      {"1.2.0rc1", "1.2.0", -1},     {"1.2.0-rc.1", "1.2.0", -1},
      {"1.2.0a1", "1.2.0b1", -1},    {"1.2.0b2", "1.2.0rc1", -1},
      {"1.2.0rc2", "1.2.0rc10", -1}, {"1.2.1rc1", "1.2.0", 1},
      {"v1.0.0", "1.0.0", 0},        {"1.x", "1.0", std::nullopt},
      {"", "1.0", std::nullopt},     {"1.0.0-final", "1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(comparar_versiones(c.a, c.b), c.cmp) << c.a << " vs " << c.b;
  EXPECT_TRUE(es_mas_nueva("1.10.0", "1.9.0"));
  EXPECT_FALSE(es_mas_nueva("1.9.0", "1.9.0"));
  // A text that cannot be compared counts as not newer, so it never leads to an update.
  EXPECT_FALSE(es_mas_nueva("basura", "1.0.0"));
}

// "./Velmora.exe" has to match Velmora.exe and "lib\datos.txt" lib/datos.txt, while the entry "./"
// names the root itself and must not count as a missing file.
TEST_F(Updater, ArchiveMembersWithBackslashesOrDotSlashMatchTheStagedFiles) {
  const fs::path archive = tmp_.path() / "a.tar.gz";
  test::escribir(archive,
                 test::tar_gz({{"./Velmora.exe", "exe"}, {"lib\\datos.txt", "datos"}, {"./", "", Miembro::carpeta}}));
  const fs::path staging = tmp_.path() / "st";
  test::escribir(staging / "Velmora.exe", "exe");
  test::escribir(staging / "lib" / "datos.txt", "datos");
  EXPECT_TRUE(_staging_coincide_con_archive(staging, archive));
  // Same length as "datos", so only a comparison of the contents finds the change.
  test::escribir(staging / "lib" / "datos.txt", "datoz");
  EXPECT_FALSE(_staging_coincide_con_archive(staging, archive));
}

TEST(UpdaterInstalador, ElsewhereTheFilesReplaceTheInstallationAndTheNewProgramStarts) {
  test::TempDir tmp;
  const fs::path staging = tmp.path() / "staging", destino = tmp.path() / "instalado";
  // The new "program" has this test binary's name: a script leaving a mark.
  const std::string exe = fs::read_symlink("/proc/self/exe").filename().string();
  const fs::path marca = tmp.path() / "arrancado";
  test::escribir(staging / exe, "#!/bin/sh\necho nuevo > '" + marca.string() + "'\n");
  // The installer starts this file as a program, which needs the execute permission that a plainly
  // written file lacks.
  fs::permissions(staging / exe, fs::perms::owner_all);
  test::escribir(staging / "lib" / "datos.txt", "nuevos");
  test::escribir(destino / "lib" / "datos.txt", "viejos");
  // Present only in the installation, it shows that files the new version does not bring are kept.
  test::escribir(destino / "propio.txt", "se queda");

  // A successful hand-over does not return to its caller, so it runs in a child process and the
  // parent stays to check the result. Status 3 is set apart for the case where instalar comes
  // back.
  const pid_t hijo = ::fork();
  if (hijo == 0) {
    instalar(staging, destino, opciones_instalador(destino, false));
    ::_exit(3);  // only when the hand-over failed
  }
  int st = 0;
  ASSERT_EQ(::waitpid(hijo, &st, 0), hijo);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(test::read_text(marca), "nuevo\n");
  EXPECT_EQ(test::read_text(destino / "lib" / "datos.txt"), "nuevos");
  EXPECT_EQ(test::read_text(destino / "propio.txt"), "se queda");
}

TEST(UpdaterInstalador, WindowsRestartBatch) {
  // The second argument asks for the Windows options on whatever system runs the test, so the
  // batch text can be checked without Windows.
  const auto o = opciones_instalador(R"(C:\Program Files\Velmora)", true);
  EXPECT_EQ(o.exe_path, fs::path(R"(C:\Program Files\Velmora)") / "Velmora.exe");
  EXPECT_TRUE(o.sin_consola);
  const std::string batch = batch_reinicio(R"(C:\Users\ana\velmora\update\staging)", R"(C:\Program Files\Velmora)", o,
                                           fs::path("C:\\Temp") / "velmora-actualizar.bat");
  std::vector<std::string> lineas;
  std::size_t inicio = 0;
  // Splits at line breaks and leaves inicio just after the last one, so text without a final break
  // would leave inicio short of batch.size().
  for (std::size_t fin; (fin = batch.find('\n', inicio)) != std::string::npos; inicio = fin + 1)
    lineas.push_back(batch.substr(inicio, fin - inicio));
  ASSERT_EQ(lineas.size(), 6u) << batch;
  EXPECT_EQ(inicio, batch.size());  // every line ends with a line break
  EXPECT_EQ(lineas[0], "@echo off");
  EXPECT_NE(lineas[1].find("velmora-actualizacion.log"), std::string::npos);
  EXPECT_EQ(lineas[2], "echo Actualizando Velmora...");
  EXPECT_TRUE(lineas[3].starts_with(R"(robocopy "C:\Users\ana\velmora\update\staging" "C:\Program Files\Velmora" /E)"))
      << lineas[3];
  // start takes its first quoted argument as the window title, so an empty title has to precede
  // the quoted program path.
  EXPECT_EQ(lineas[4], "start \"\" \"" + (fs::path(R"(C:\Program Files\Velmora)") / "Velmora.exe").string() + "\"");
  // "%~f0" is the batch file's own full path: it deletes itself, which has to be its last step.
  EXPECT_NE(lineas[5].find("del \"%~f0\""), std::string::npos);
  // A brace left in the text would mean a template field that was not filled in.
  EXPECT_EQ(batch.find('{'), std::string::npos);
  // Elsewhere no options are passed.
  EXPECT_EQ(opciones_instalador("/opt/velmora", false).batch_template, "");
}

}  // namespace
}  // namespace vel::desktop::updater
