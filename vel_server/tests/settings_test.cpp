/*
 * Loads each settings module from a hand-made environment map and checks the resulting values, or
 * the exception that stops the load. Most cases pass the map straight to cargar_settings, so they
 * need no change to the process environment. The desktop cases are the exception: their fixture
 * sets a process variable that leads the loader to a temporary folder, where a test may put a
 * config.json before loading. Other cases carry the loaded settings one step further, into the
 * server options, or check the synchronisation address that can change while the installed
 * settings stay as they were.
 */
#include "vel_server/config/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "vel_server/config/wsgi.h"

namespace vel::server::config {
namespace {

using core::Env;

// A cloud environment that passes every refusal; cases remove or change entries.
Env cloud_ok() {
  // Returned by value, so a case can edit its own map without touching another's.
  return {{"VEL_SECRET_KEY", "s3cr3t"}, {"VEL_ALLOWED_HOSTS", "taller.example.com"}, {"VEL_S3_ENDPOINT", "http://s3"}};
}

// Gives the text of the refusal, or an empty string when the settings load. Only
// ImproperlyConfigured is caught; another exception type leaves the function and fails the test
// that called it.
std::string refusal(const Env& env) {
  try {
    cargar_settings(kModuloCloud, env);
  } catch (const core::ImproperlyConfigured& e) {
    return e.what();
  }
  return "";
}

TEST(CloudSettings, RefusalsInTheirOrder) {
  // Each environment lacks or alters just what its row is about. The order matters where several
  // entries are missing: with nothing set, the message must be the one about the secret key, not
  // the hosts or the storage.
  struct Case {
    const char* name;
    Env env;
    const char* starts_with;  // "" = starts
  } cases[] = {
      {"nothing set: the secret key first", {}, "VEL_SECRET_KEY no está configurada"},
      {"placeholder key, real hosts", {{"VEL_ALLOWED_HOSTS", "a.example"}, {"VEL_S3_ENDPOINT", "x"}},
       "VEL_SECRET_KEY no está configurada"},
      {"default hosts", {{"VEL_SECRET_KEY", "k"}, {"VEL_S3_ENDPOINT", "x"}}, "VEL_ALLOWED_HOSTS no está configurada"},
      {"hosts in the other order pass", {{"VEL_SECRET_KEY", "k"}, {"VEL_ALLOWED_HOSTS", "localhost,127.0.0.1"},
                                         {"VEL_S3_ENDPOINT", "x"}}, ""},
      {"no object storage", {{"VEL_SECRET_KEY", "k"}, {"VEL_ALLOWED_HOSTS", "a.example"}},
       "Media sin asegurar en producción: configura el object storage"},
      {"escape needs exactly 1", {{"VEL_SECRET_KEY", "k"}, {"VEL_ALLOWED_HOSTS", "a.example"},
                                  {"VEL_MEDIA_VOLUMEN_INSEGURO", "true"}}, "Media sin asegurar"},
      {"explicit escape", {{"VEL_SECRET_KEY", "k"}, {"VEL_ALLOWED_HOSTS", "a.example"},
                           {"VEL_MEDIA_VOLUMEN_INSEGURO", "1"}}, ""},
      {"central-only needs no storage", {{"VEL_SECRET_KEY", "k"}, {"VEL_ALLOWED_HOSTS", "a.example"},
                                         {"VEL_SOLO_CENTRAL", "0"}}, ""},
      {"debug skips every refusal", {{"VEL_DEBUG", "1"}}, ""},
  };
  for (const auto& c : cases) {
    std::string message = refusal(c.env);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // message is free to change.
    EXPECT_EQ(message.rfind(c.starts_with, 0), 0u) << c.name << ": " << message;
    // An empty prefix matches every message, so the check above would pass even on a refusal. Rows
    // that expect a start need this exact comparison too.
    if (std::string(c.starts_with).empty()) {
      EXPECT_EQ(message, "") << c.name;
    }
  }
  // The storage refusal must also name the way out, so the whole hint is searched for, not just
  // the opening words.
  EXPECT_NE(refusal({{"VEL_SECRET_KEY", "k"}, {"VEL_ALLOWED_HOSTS", "a"}}).find("VEL_MEDIA_VOLUMEN_INSEGURO=1 de forma "
                                                                               "explícita."),
            std::string::npos);
}

TEST(CloudSettings, FlagsAndDerivedValues) {
  // None of the optional entries is set here, so the values below are the cloud module's defaults
  // or are derived from the three required entries.
  auto s = cargar_settings(kModuloCloud, cloud_ok());
  EXPECT_FALSE(s.flag("DEBUG"));
  EXPECT_TRUE(s.flag("VEL_TENANT_STRICT"));  // absent from the environment: strict
  EXPECT_TRUE(s.flag("VEL_REQUIERE_LOGIN"));
  EXPECT_EQ(s.str("VEL_NODO"), "web");
  // The two loopback names are added after the configured host, in this order.
  EXPECT_EQ(s.list("ALLOWED_HOSTS"), (std::vector<std::string>{"taller.example.com", "127.0.0.1", "localhost"}));
  EXPECT_EQ(s.str("DEFAULT_FILE_STORAGE"), "vel_server.storage.MinioMediaStorage");
  EXPECT_EQ(s.get("DATABASES")["default"]["CONN_MAX_AGE"], 60);
  EXPECT_EQ(s.list("SECURE_REDIRECT_EXEMPT"), (std::vector<std::string>{"^healthz/?$"}));
  EXPECT_EQ(s.str("ROOT_URLCONF"), "vel_server.config.urls_cloud");

  auto env = cloud_ok();
  env["VEL_TENANT_STRICT"] = "0";
  // A 0 here does not mean off: it selects the central routes, just as it waives the storage in
  // the table above. VEL_TENANT_STRICT, by contrast, is turned off by 0.
  env["VEL_SOLO_CENTRAL"] = "0";
  // Splitting at the commas gives three pieces. The outer two lose their surrounding spaces and
  // the blank middle one is dropped, which leaves two origins.
  env["VEL_CSRF_TRUSTED_ORIGINS"] = " https://a.example , ,https://b.example ";
  s = cargar_settings(kModuloCloud, env);
  EXPECT_FALSE(s.flag("VEL_TENANT_STRICT"));
  EXPECT_EQ(s.str("ROOT_URLCONF"), "vel_server.config.urls_central");
  EXPECT_EQ(s.list("CSRF_TRUSTED_ORIGINS"), (std::vector<std::string>{"https://a.example", "https://b.example"}));
}

TEST(CloudSettings, NumProxiesMustBeAWholeNumber) {
  auto env = cloud_ok();
  env["VEL_NUM_PROXIES"] = "dos";
  // A malformed number raises invalid_argument, not ImproperlyConfigured, so refusal() would not
  // catch it.
  EXPECT_THROW(cargar_settings(kModuloCloud, env), std::invalid_argument);
  env["VEL_NUM_PROXIES"] = "2";
  EXPECT_EQ(cargar_settings(kModuloCloud, env).integer("NUM_PROXIES"), 2);
}

// X-Forwarded-For counts only behind the proxies the cloud's settings name.
TEST(CloudSettings, ServerTrustsForwardedForOnlyInTheCloud) {
  // The count reaches the server options unchanged: 2 gives 2, and an explicit 0 gives 0. Without
  // the entry the cloud module falls back to 1, while the base and CI modules give 0.
  Env env = cloud_ok();
  env["VEL_NUM_PROXIES"] = "2";
  EXPECT_EQ(opciones_servidor(cargar_settings(kModuloCloud, env), 8).request.trusted_proxies, 2u);
  EXPECT_EQ(opciones_servidor(cargar_settings(kModuloCloud, cloud_ok()), 8).request.trusted_proxies, 1u);
  env["VEL_NUM_PROXIES"] = "0";
  EXPECT_EQ(opciones_servidor(cargar_settings(kModuloCloud, env), 8).request.trusted_proxies, 0u);
  EXPECT_EQ(opciones_servidor(cargar_settings(kModuloBase, {}), 8).request.trusted_proxies, 0u);
  EXPECT_EQ(opciones_servidor(cargar_settings(kModuloCi, {}), 8).request.trusted_proxies, 0u);
}

TEST(BaseSettings, DebugDefaultsOnAndFlagsNeedExactlyOne) {
  auto s = cargar_settings(kModuloBase, {});
  EXPECT_TRUE(s.flag("DEBUG"));
  EXPECT_EQ(s.str("SECRET_KEY"), std::string(kSecretKeyPlaceholder));
  EXPECT_EQ(s.str("VEL_VERSION"), "0.1.3");
  // DEBUG is on when unset, yet "true" turns it off, because only "1" counts as on. The same rule
  // leaves VEL_TENANT_STRICT off here and VEL_REQUIERE_LOGIN on.
  s = cargar_settings(kModuloBase, {{"VEL_DEBUG", "true"}, {"VEL_TENANT_STRICT", "true"}, {"VEL_REQUIERE_LOGIN", "1"}});
  EXPECT_FALSE(s.flag("DEBUG"));
  EXPECT_FALSE(s.flag("VEL_TENANT_STRICT"));
  EXPECT_TRUE(s.flag("VEL_REQUIERE_LOGIN"));
  // An unknown module name is refused; it does not fall back to the base module.
  EXPECT_THROW(cargar_settings("vel_server.config.settings.otro", {}), core::ImproperlyConfigured);
}

// Points VEL_DATA_BASE at a folder of the test's own, so that loading the desktop module neither
// reads nor creates data in a real installation. The process id and the test name keep parallel
// runs apart. The variable belongs to the whole process, so TearDown has to unset it.
class DesktopSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::filesystem::temp_directory_path() /
            ("vel-settings-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left; the folder is not
    // created here.
    std::filesystem::remove_all(base_);
    ::setenv("VEL_DATA_BASE", base_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VEL_DATA_BASE");
    std::filesystem::remove_all(base_);
  }
  std::filesystem::path base_;
};

TEST_F(DesktopSettings, DataFolderFromTheInstallationFile) {
  std::filesystem::create_directories(base_);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // settings are loaded. The space before the address is deliberate: the loaded value must come
  // back trimmed.
  std::ofstream(base_ / "config.json") << R"({"entorno": "sandbox", "clouds": {"sandbox": " https://s.example "}})";
  auto s = cargar_settings(kModuloLocal, {});
  EXPECT_EQ(s.str("VEL_ENTORNO"), "sandbox");
  EXPECT_EQ(s.str("DATA_DIR"), (base_ / "sandbox").string());
  // Only base_ was created above, so loading the settings must have made the environment's folder.
  EXPECT_TRUE(std::filesystem::is_directory(base_ / "sandbox"));
  EXPECT_EQ(s.get("DATABASES")["default"]["NAME"], (base_ / "sandbox" / "local.sqlite3").string());
  EXPECT_EQ(s.str("MEDIA_ROOT"), (base_ / "sandbox" / "media").string());
  EXPECT_EQ(s.str("SYNC_REMOTE_URL"), "https://s.example");
  EXPECT_TRUE(s.flag("VEL_OUTBOX_ACTIVO"));
  EXPECT_EQ(s.str("ROOT_URLCONF"), "vel_server.config.urls_local");

  // VEL_CLOUD_URL wins over the file.
  EXPECT_EQ(cargar_settings(kModuloLocal, {{"VEL_CLOUD_URL", "https://c.example"}}).str("SYNC_REMOTE_URL"),
            "https://c.example");
}

TEST_F(DesktopSettings, DataDirFromTheEnvironmentIgnoresTheFile) {
  std::filesystem::create_directories(base_);
  std::ofstream(base_ / "config.json") << R"({"entorno": "sandbox"})";
  // Neither level exists yet, so the loader has to create the parent as well.
  auto dir = base_ / "otro" / "sitio";
  auto s = cargar_settings(kModuloLocal, {{"VEL_DATA_DIR", dir.string()}});
  // The file says "sandbox", but a data folder given by the environment leaves the file unread and
  // the default name applies. Only VEL_ENTORNO changes it then, as the last check shows.
  EXPECT_EQ(s.str("VEL_ENTORNO"), "produccion");
  EXPECT_EQ(s.str("DATA_DIR"), dir.string());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(cargar_settings(kModuloLocal, {{"VEL_DATA_DIR", dir.string()}, {"VEL_ENTORNO", "pruebas"}}).str("VEL_ENTORNO"),
            "pruebas");
}

TEST(CiSettings, TwoInMemoryDatabasesAndNoRefusals) {
  auto s = cargar_settings(kModuloCi, {});
  EXPECT_FALSE(s.flag("DEBUG"));
  EXPECT_TRUE(s.get("DATABASES").contains("default"));
  EXPECT_TRUE(s.get("DATABASES").contains("cloud"));
  // With equal names both aliases could end up on one database, and data written through one would
  // show up in the other.
  EXPECT_NE(s.get("DATABASES")["default"]["NAME"], s.get("DATABASES")["cloud"]["NAME"]);
}

TEST(SettingsModule, SelectedByTheEnvironment) {
  // The second argument is the fallback, used when the environment names no module.
  EXPECT_EQ(modulo_seleccionado({}, kModuloLocal), kModuloLocal);
  EXPECT_EQ(modulo_seleccionado({{"VEL_SETTINGS_MODULE", std::string(kModuloCi)}}, kModuloLocal), kModuloCi);
}

TEST(SyncRemoteUrl, TheOneMutableSetting) {
  core::ScopedSettings scoped(core::Settings(nlohmann::json{{"SYNC_REMOTE_URL", "https://a.example"}}));
  EXPECT_EQ(core::sync_remote_url(), "https://a.example");
  // The new address is kept apart from the installed settings: sync_remote_url() returns it, while
  // settings() still holds the first one.
  core::set_sync_remote_url("https://b.example");
  EXPECT_EQ(core::sync_remote_url(), "https://b.example");
  EXPECT_EQ(core::settings().str("SYNC_REMOTE_URL"), "https://a.example");
}

}  // namespace
}  // namespace vel::server::config
