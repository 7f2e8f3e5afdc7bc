/*
 * Checks when the local SQLite database is copied, into which folders and with which log lines,
 * using real files in a temporary tree. The fixture creates a five-row database under
 * base/produccion, points VEL_DATA_BASE at base and installs settings that name the database. Each
 * test then stores backup preferences, calls backup_sqlite or backup_al_cerrar, and looks at the
 * folders or the captured records. The clock is overridden where a file name or the time between
 * copies matters.
 */
#include "vel_desktop/runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_test_support.h"
#include "vel_core/datetime.h"
#include "vel_core/log.h"
#include "vel_core/settings.h"
#include "vel_server/config/entorno_local.h"

namespace vel::desktop::runtime {
namespace {

namespace fs = std::filesystem;
namespace entorno_local = server::config::entorno_local;
using core::Instant;
using core::ScopedClockOverride;
using test::names_in;

core::Settings with_database(const std::string& name) {
  return core::Settings(nlohmann::json{{"DATABASES", {{"default", {{"ENGINE", "sqlite"}, {"NAME", name}}}}}});
}

class RuntimeBackup : public testing::Test {
 protected:
  void SetUp() override {
    db_ = tmp_.path() / "base" / "produccion" / "local.sqlite3";
    fs::create_directories(db_.parent_path());
    test::create_db(db_, 5);
    internal_ = db_.parent_path() / "backups";
    settings_.emplace(with_database(db_.string()));
  }

  int errors(const core::log::Capture& cap) const {
    int n = 0;
    for (const auto& r : test::backup_records(cap)) n += r.starts_with("error: ") ? 1 : 0;
    return n;
  }

  test::TempDir tmp_;
  test::ZonaHoraria zona_{"Europe/Madrid"};
  // Members initialize in declaration order, so tmp_ has to stay above this line, and it is
  // destroyed last, after settings_.
  test::EnvVar base_{"VEL_DATA_BASE", (tmp_.path() / "base").string()};
  fs::path db_, internal_;
  // Optional because the settings need db_, which is only filled in by SetUp.
  std::optional<core::ScopedSettings> settings_;
};

TEST_F(RuntimeBackup, ExternalFolderGetsTheSameCopyDirectly) {
  const fs::path external = tmp_.path() / "usb" / "copias";
  entorno_local::guardar_preferencias_backup(external.string(), false);
  ScopedClockOverride clock(*Instant::parse_iso("2026-03-05T08:07:03Z"));

  const auto made = backup_sqlite();

  ASSERT_TRUE(made);
  // Madrid is one hour ahead of UTC in early March, so 08:07:03Z becomes 090703 in the name.
  EXPECT_EQ(*made, internal_ / "db-20260305-090703.sqlite3");
  EXPECT_EQ(names_in(external), std::vector<std::string>{"db-20260305-090703.sqlite3"});
  EXPECT_EQ(test::rows_in(external / "db-20260305-090703.sqlite3"), 5);
}

TEST_F(RuntimeBackup, UnreachableOrBlankExternalFolderStillGivesTheInternalCopy) {
  test::touch(tmp_.path() / "no-es-carpeta", 0);
  struct Case {
    std::string config_backup;  // the installation file's "backup" object
    int errors;
  };
  // The parent of this folder is a regular file, so creating the folder fails whatever the user's
  // permissions.
  const std::string unreachable = (tmp_.path() / "no-es-carpeta" / "copias").string();
  for (const Case& c : {Case{R"({"carpeta_externa": ")" + unreachable + R"(", "al_cerrar": false})", 1},
                        Case{R"({"carpeta_externa": "  \t ", "al_cerrar": false})", 0}}) {
    SCOPED_TRACE(c.config_backup);
    // A copy left by the previous case could satisfy the count below or make this one not due.
    fs::remove_all(internal_);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // backup_sqlite runs.
    std::ofstream(tmp_.path() / "base" / "config.json") << R"({"backup": )" + c.config_backup + "}";
    core::log::Capture cap;

    const auto made = backup_sqlite();

    ASSERT_TRUE(made);
    EXPECT_EQ(made->parent_path(), internal_);
    EXPECT_EQ(names_in(internal_).size(), 1u);
    EXPECT_EQ(errors(cap), c.errors);
    // Used literally, the blank text would be a relative path in the working directory.
    EXPECT_FALSE(fs::exists("  \t "));
  }
}

TEST_F(RuntimeBackup, CopyOnCloseFollowsThePreference) {
  const fs::path external = tmp_.path() / "usb";
  const Instant start = Instant::now();
  for (const bool al_cerrar : {true, false}) {
    SCOPED_TRACE(al_cerrar);
    fs::remove_all(internal_);
    fs::remove_all(external);
    entorno_local::guardar_preferencias_backup(external.string(), al_cerrar);
    ScopedClockOverride clock(start);
    ASSERT_TRUE(backup_sqlite());  // the start-up copy
    clock.advance_micros(5 * 60 * 1'000'000LL);
    EXPECT_FALSE(backup_sqlite());  // a few minutes later nothing is due

    // The copy on close ignores the interval that just made backup_sqlite return false; five
    // minutes later its name differs, hence two files.
    backup_al_cerrar();

    const std::size_t expected = al_cerrar ? 2 : 1;
    EXPECT_EQ(names_in(internal_).size(), expected);
    EXPECT_EQ(names_in(external).size(), expected);
  }
  // Off and no external folder: nothing at all.
  fs::remove_all(internal_);
  entorno_local::guardar_preferencias_backup("", false);
  backup_al_cerrar();
  EXPECT_FALSE(fs::exists(internal_));
}

TEST_F(RuntimeBackup, NothingIsCopiedFromAnInMemoryOrMissingDatabase) {
  const fs::path external = tmp_.path() / "usb";
  entorno_local::guardar_preferencias_backup(external.string(), true);
  const fs::path missing = tmp_.path() / "otra" / "local.sqlite3";
  struct Case {
    std::string name;
    int warnings;
  };
  for (const Case& c :
       {Case{":memory:", 0}, Case{"file:velmora-default?mode=memory&cache=shared", 0}, Case{missing.string(), 2}}) {
    SCOPED_TRACE(c.name);
    core::ScopedSettings scoped(with_database(c.name));
    core::log::Capture cap;

    EXPECT_FALSE(backup_sqlite(true));
    backup_al_cerrar();

    const auto records = test::backup_records(cap);
    // The count covers both calls: the missing file gives 2 * 2 = 4 records.
    EXPECT_EQ(records.size(), static_cast<std::size_t>(c.warnings * 2));
    for (const auto& r : records) EXPECT_TRUE(r.starts_with("warning: [backup-local] BD no encontrada: ")) << r;
    EXPECT_FALSE(fs::exists(external));
    EXPECT_FALSE(fs::exists(missing.parent_path()));
    // An in-memory name has no parent folder, so a "backups" beside it would land in the working
    // directory.
    EXPECT_FALSE(fs::exists("backups"));
  }
}

}  // namespace
}  // namespace vel::desktop::runtime
