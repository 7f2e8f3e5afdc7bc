/*
 * Checks what start-up leaves in place: connection strings, configured databases, backends
 * selectable by name and the installation file behind the welcome screen. The tests call the
 * start-up functions and then look at the outcome through the core's lookups or on disk. Database
 * and backend registrations are process-wide, so they outlast the test that made them.
 */
#include "vel_server/config/arranque.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "vel_core/db/db.h"
#include "vel_core/mail/mail.h"
#include "vel_core/migrations/chain.h"
#include "vel_core/migrations/runner.h"
#include "vel_core/storage/storage.h"
#include "vel_server/config/entorno_local.h"
#include "vel_server/config/settings.h"
#include "vel_server/correo.h"
#include "vel_server/storage.h"
#include "vel_ui/legal.h"

namespace vel::server::config {
namespace {

TEST(Arranque, ConninfoQuotesEveryValue) {
  nlohmann::json db = {
      {"HOST", "127.0.0.1"}, {"PORT", "5432"}, {"NAME", "brunvalden"}, {"USER", "vel"}, {"PASSWORD", "a b'c\\d"}};
  // Inside the quotes, a quote and a backslash each get a backslash in front: a b'c\d is sent as
  // 'a b\'c\\d'.
  EXPECT_EQ(conninfo_postgresql(db),
            "host='127.0.0.1' port='5432' dbname='brunvalden' user='vel' password='a b\\'c\\\\d'");
  db["PASSWORD"] = "";  // an empty password is left out, not sent as ''
  EXPECT_EQ(conninfo_postgresql(db).find("password"), std::string::npos);
}

TEST(Arranque, TestDeploymentGetsTwoSeparateMemoryDatabases) {
  auto settings = cargar_settings(kModuloCi, {});
  configurar_bases_de_datos(settings);
  ASSERT_TRUE(core::db::is_configured("default"));
  ASSERT_TRUE(core::db::is_configured("cloud"));
  // Only "default" is migrated. If both names led to one in-memory database, auth_user would turn
  // up in "cloud" too.
  core::migrations::migrate(core::db::connection("default"), core::migrations::registry());
  EXPECT_TRUE(core::migrations::table_exists(core::db::connection("default"), "auth_user"));
  EXPECT_FALSE(core::migrations::table_exists(core::db::connection("cloud"), "auth_user"));
}

TEST(Arranque, TheCloudStorageAndMailBackendsCanBeSelectedByName) {
  // Must come before the lookups below, which find the backends by their registered names.
  registrar_aplicaciones();
  const core::Settings settings(nlohmann::json::object({{"DEFAULT_FILE_STORAGE", std::string(storage::kNombre)},
                                                        {"S3", {{"ENDPOINT", "http://minio:9000"}, {"BUCKET", "b"}}},
                                                        {"EMAIL_BACKEND", std::string(correo::kBackendPruebaLocal)}}));
  EXPECT_NE(dynamic_cast<storage::MinioMediaStorage*>(core::storage::storage_from_settings(settings).get()), nullptr);
  EXPECT_NE(dynamic_cast<correo::BackendPruebaLocal*>(core::mail::get_connection(settings).get()), nullptr);
}

TEST(Arranque, TheWelcomeReadsAndWritesTheInstallationFile) {
  registrar_aplicaciones();
  namespace fs = std::filesystem;
  // The process id keeps simultaneous runs apart; remove_all() clears what an earlier run with the
  // same id may have left.
  const fs::path base = fs::path(testing::TempDir()) / ("vel_arranque_" + std::to_string(::getpid()));
  fs::remove_all(base);
  ::setenv("VEL_DATA_BASE", base.c_str(), 1);
  EXPECT_EQ(ui::onboarding_aceptado(), "");
  ui::marcar_onboarding(ui::TERMINOS_VERSION);
  // Written through ui and read back through both namespaces, which shows that they share one
  // config.json.
  EXPECT_EQ(entorno_local::onboarding_aceptado(), "v1");
  EXPECT_EQ(ui::onboarding_aceptado(), "v1");
  EXPECT_TRUE(fs::exists(base / "config.json"));
  ::unsetenv("VEL_DATA_BASE");
  fs::remove_all(base);
}

}  // namespace
}  // namespace vel::server::config
