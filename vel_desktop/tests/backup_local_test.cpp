/*
 * Exercises the copy, due-test and rotation functions against real SQLite files in a temporary
 * folder. The fixture supplies a 50-row database and a backup folder path that does not exist yet;
 * tests then add dated files with chosen ages, call the function and compare folder contents, row
 * counts and captured log lines. Where a copy's name matters, the clock is frozen, and the
 * fixture's time zone makes that name predictable. The failure cases provoke real file system
 * errors instead of using mocks.
 */
#include "vel_desktop/backup_local.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "desktop_test_support.h"
#include "vel_core/datetime.h"
#include "vel_core/log.h"

namespace vel::desktop::backup_local {
namespace {

namespace fs = std::filesystem;
using core::Date;
using core::Instant;
using core::ScopedClockOverride;
using core::TimeOfDay;
using test::names_in;
using test::touch;

// Turns Madrid wall-clock time into an Instant. The optionals are dereferenced unchecked, so the
// arguments must form a valid date and time.
Instant madrid(int y, int mo, int d, int h, int mi, int s) {
  return core::from_madrid(*Date::from_ymd(y, mo, d), *TimeOfDay::from_hms(h, mi, s));
}

class BackupLocal : public testing::Test {
 protected:
  // Leaves folder_ uncreated on purpose: tests rely on its absence to see whether the code under
  // test creates it.
  void SetUp() override {
    db_ = tmp_.path() / "datos" / "local.sqlite3";
    fs::create_directories(db_.parent_path());
    test::create_db(db_, 50);
    folder_ = db_.parent_path() / "backups";
  }

  // `n` dated copies of January 2025, a minute apart, each `hours_ago` old.
  std::vector<std::string> old_copies(int n, double hours_ago = 1) {
    // The minute is padded to two digits so that name order equals creation order: i = 7 gives
    // "db-20250101-000700.sqlite3" and i = 12 gives "db-20250101-001200.sqlite3". Keep n at 60 or
    // less for the names to stay real times.
    fs::create_directories(folder_);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      names.push_back("db-20250101-00" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "00.sqlite3");
      touch(folder_ / names.back(), hours_ago);
    }
    return names;
  }

  test::TempDir tmp_;
  fs::path db_, folder_;
  // The dated names below are those of a machine in Madrid.
  test::ZonaHoraria zona_{"Europe/Madrid"};
};

TEST_F(BackupLocal, MissingFolderIsCreatedAndGetsACompleteCopyNamedAfterTheMachinesLocalTime) {
  // 22:30:05 UTC on the 1st of July: 00:30:05 of the 2nd in Madrid (summer
  // time), 18:30:05 in New York; the name follows the machine's zone.
  struct Case {
    std::string tz, name;
  };
  for (const Case& c : {Case{"Europe/Madrid", "db-20260702-003005.sqlite3"}, Case{"UTC", "db-20260701-223005.sqlite3"},
                        Case{"America/New_York", "db-20260701-183005.sqlite3"}}) {
    SCOPED_TRACE(c.tz);
    // None of these parent folders exist, so the copy has to create the whole chain.
    const fs::path folder = tmp_.path() / c.tz / "usb" / "velmora" / "copias";
    // Takes over from the fixture's Madrid zone for this iteration.
    test::ZonaHoraria zona(c.tz);
    ScopedClockOverride clock(*Instant::parse_iso("2026-07-01T22:30:05Z"));
    core::log::Capture cap;

    const auto made = hacer_backup(db_, folder);

    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(*made, folder / c.name);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{c.name});
    EXPECT_EQ(test::rows_in(*made), 50);
    // Whole kilobytes, rounded down by the integer division, as the log line reports them.
    const auto kb = std::to_string(fs::file_size(*made) / 1024);
    EXPECT_EQ(test::backup_records(cap),
              (std::vector<std::string>{"info: [backup-local] Creando copia: local.sqlite3 → " + c.name,
                                        "info: [backup-local] Copia creada: " + c.name + " (" + kb + " KB)"}));
  }
}

TEST_F(BackupLocal, StartUpCopyIsDueOnlyWhenTheNewestCopyIsOlderThanTheThreshold) {
  struct Case {
    double newest_hours;
    bool due;
  };
  // One hour either side of the 20-hour threshold, so the moments that pass between touch and
  // check cannot change the answer.
  for (const Case c : {Case{19, false}, Case{21, true}}) {
    SCOPED_TRACE(c.newest_hours);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // Older than the threshold in both cases: it shows that an old copy does not make a new one
    // due while the last by name is recent.
    touch(folder_ / "db-20250101-000000.sqlite3", 40);
    touch(folder_ / "db-20250102-000000.sqlite3", c.newest_hours);
    EXPECT_EQ(necesita_backup(folder_), c.due);
    // With the threshold an hour above the age (20 for 19, 22 for 21), no copy is due in either
    // case.
    EXPECT_EQ(necesita_backup(folder_, c.newest_hours + 1), false);

    core::log::Capture cap;
    const auto made = hacer_backup(db_, folder_);
    EXPECT_EQ(made.has_value(), c.due);
    EXPECT_EQ(names_in(folder_).size(), c.due ? 3u : 2u);
    if (!c.due) {
      EXPECT_EQ(test::backup_records(cap),
                std::vector<std::string>{"debug: [backup-local] Copia reciente (<20 h), backup omitido."});
    }
  }
  EXPECT_TRUE(necesita_backup(tmp_.path() / "no-existe"));
}

TEST_F(BackupLocal, RotationKeepsTheNewestByName) {
  struct Case {
    int before;
    bool new_copy;  // a copy is made (and rotates) rather than rotar alone
    std::vector<int> removed;
  };
  // The limit is 10. Ten copies plus a new one make 11, so index 0 goes; twelve lose indexes 0 and
  // 1; ten alone lose nothing.
  for (const Case& c : {Case{10, true, {0}}, Case{12, false, {0, 1}}, Case{10, false, {}}}) {
    SCOPED_TRACE(c.before);
    fs::remove_all(folder_);
    const auto names = old_copies(c.before);
    core::log::Capture cap(core::log::Level::info);
    std::vector<std::string> expected_logs;
    std::string made;
    if (c.new_copy) {
      ScopedClockOverride clock(madrid(2026, 3, 5, 9, 7, 3));
      // Forced because the existing copies are only an hour old and would make this one not due.
      ASSERT_TRUE(hacer_backup(db_, folder_, MAX_COPIAS, UMBRAL_HORAS, /*forzar=*/true));
      made = "db-20260305-090703.sqlite3";
      expected_logs = {"info: [backup-local] Creando copia: local.sqlite3 → " + made,
                       "info: [backup-local] Copia creada: " + made + " (" +
                           std::to_string(fs::file_size(folder_ / made) / 1024) + " KB)"};
    } else {
      rotar(folder_);
    }
    std::vector<std::string> left = names;
    // Erased from the highest index down, so the lower indexes still point at the right names.
    for (auto it = c.removed.rbegin(); it != c.removed.rend(); ++it) left.erase(left.begin() + *it);
    if (!made.empty()) left.push_back(made);
    EXPECT_EQ(names_in(folder_), left);
    // Deletions are logged oldest first, after the lines about the new copy.
    for (int i : c.removed) expected_logs.push_back("info: [backup-local] Copia antigua eliminada: " + names[i]);
    EXPECT_EQ(test::backup_records(cap), expected_logs);
  }
}

TEST_F(BackupLocal, AnyFileMatchingThePatternCountsAndAHandMadeNameSortsLast) {
  const auto dated = old_copies(10, 30);
  // Letters sort after digits, so "db-abc" comes after every dated name.
  touch(folder_ / "db-abc.sqlite3", 1);
  // Not copies: other names, another case, SQLite's side files, a folder.
  for (const char* other : {"notas.txt", "DB-20250101-000000.sqlite3", "db-20250101-000000.sqlite3-wal",
                            ".db-20250101-000000.sqlite3.1-0.part"}) {
    touch(folder_ / other, 1);
  }
  // Its name matches the pattern, but a directory is not a regular file and must not be counted.
  fs::create_directories(folder_ / "db-carpeta.sqlite3");

  const auto found = copias(folder_);
  ASSERT_EQ(found.size(), 11u);
  EXPECT_EQ(found.back().filename(), "db-abc.sqlite3");
  EXPECT_EQ(found.front().filename(), dated.front());

  // The hand-made file is the newest copy: only its age decides.
  EXPECT_FALSE(necesita_backup(folder_));
  // The ages are swapped: the last by name is now 30 hours old and a dated copy 1 hour old. A copy
  // is due, which shows that the newest is picked by name and not by modification time.
  touch(folder_ / "db-abc.sqlite3", 30);
  touch(folder_ / dated.back(), 1);
  EXPECT_TRUE(necesita_backup(folder_));

  // Rotation removes dated copies first; the hand-made one stays.
  rotar(folder_, 9);
  // Eleven copies cut to nine lose dated[0] and dated[1], so dated[2] becomes the first.
  const auto left = copias(folder_);
  ASSERT_EQ(left.size(), 9u);
  EXPECT_EQ(left.front().filename(), dated[2]);
  EXPECT_EQ(left.back().filename(), "db-abc.sqlite3");
  EXPECT_TRUE(fs::exists(folder_ / "notas.txt"));
}

TEST_F(BackupLocal, TwoForcedCopiesInTheSameSecondLeaveOneFileWithTheSecondContent) {
  // The frozen clock gives both copies the same name, so the second has to replace the first.
  ScopedClockOverride clock(madrid(2026, 3, 5, 9, 7, 3));
  const auto first = hacer_backup(db_, folder_, MAX_COPIAS, UMBRAL_HORAS, true);
  test::Db(db_).exec("INSERT INTO coches(matricula) VALUES ('9999ZZZ')");
  const auto second = hacer_backup(db_, folder_, MAX_COPIAS, UMBRAL_HORAS, true);

  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"db-20260305-090703.sqlite3"});
  // The 50 rows of the fixture plus the one inserted between the two copies.
  EXPECT_EQ(test::rows_in(*second), 51);
}

TEST_F(BackupLocal, CopyHoldsRowsStillInTheWriteAheadLog) {
  // The fixture's database already has a coches table; starting from an empty file lets the CREATE
  // below succeed.
  fs::remove(db_);
  test::Db writer(db_);
  ASSERT_EQ(writer.scalar("PRAGMA journal_mode=WAL"), "wal");
  // Without automatic checkpoints the committed rows stay in the -wal file, so copying the main
  // file alone would miss them.
  writer.exec("PRAGMA wal_autocheckpoint=0");
  writer.exec("CREATE TABLE coches(id INTEGER PRIMARY KEY, matricula TEXT NOT NULL)");
  writer.exec("INSERT INTO coches(matricula) VALUES ('1111AAA'), ('2222BBB'), ('3333CCC')");
  // Uncommitted work of the writer is not part of the copy.
  writer.exec("BEGIN");
  writer.exec("INSERT INTO coches(matricula) VALUES ('4444DDD')");
  // Guards the premise: with an empty log the test would prove nothing.
  ASSERT_GT(fs::file_size(fs::path(db_.string() + "-wal")), 0u);

  const auto made = hacer_backup(db_, folder_);
  // Committed only after the copy, which must therefore hold three rows and not four.
  writer.exec("COMMIT");

  ASSERT_TRUE(made);
  EXPECT_FALSE(fs::exists(fs::path(made->string() + "-wal")));
  EXPECT_EQ(test::rows_in(*made), 3);
}

TEST_F(BackupLocal, MissingDatabaseWarnsAndCreatesNoFolder) {
  core::log::Capture cap;
  const fs::path missing = tmp_.path() / "otra" / "local.sqlite3";
  // Even when forced, a missing database ends the call before the folder is created; neither
  // "nuevas" nor its parent may appear.
  EXPECT_FALSE(hacer_backup(missing, folder_ / "nuevas", MAX_COPIAS, UMBRAL_HORAS, true));
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_EQ(test::backup_records(cap), std::vector<std::string>{"warning: [backup-local] BD no encontrada: " +
                                                                missing.string() + " — omitiendo backup."});
}

TEST_F(BackupLocal, FolderThatCannotBeCreatedIsAnErrorLineAndNoCopy) {
  // A regular file stands where a parent directory is needed, so creating the folder fails
  // whatever the user's permissions.
  touch(tmp_.path() / "fichero", 0);
  core::log::Capture cap;
  EXPECT_FALSE(hacer_backup(db_, tmp_.path() / "fichero" / "backups"));
  const auto records = test::backup_records(cap);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].starts_with("error: [backup-local] Error haciendo backup: ")) << records[0];
  EXPECT_NE(records[0].find("filesystem_error"), std::string::npos) << records[0];
}

// Files larger than `bytes` cannot be written while it lives (writes fail
// with EFBIG instead of raising SIGXFSZ): a disk that fills up mid-copy.
class FileSizeLimit {
 public:
  // The limit applies to the whole process, so keep the object's scope to the calls that must
  // fail. By default SIGXFSZ would kill the test program, hence it is ignored first.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    // Only the soft limit is lowered; an unprivileged process may raise it again up to the
    // untouched hard limit, which the destructor needs.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t previous_handler_;
};

TEST_F(BackupLocal, CopyFailingMidwayLeavesNoFileThatCountsAsACopy) {
  // About 2 MB of blobs (2000 rows of 1000 bytes), well past the 256 KiB limit set below, so
  // writing starts and then breaks off.
  test::Db(db_).exec(
      "CREATE TABLE fotos(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO fotos SELECT randomblob(1000) FROM n");
  ASSERT_GT(fs::file_size(db_), 1'000'000u);
  // A full folder whose newest copy has the name the failed copy would take.
  auto before = old_copies(9, 30);
  ScopedClockOverride clock(madrid(2026, 3, 5, 9, 7, 3));
  // Recognisable text instead of a database, so the check below can tell whether the failed copy
  // touched this file.
  touch(folder_ / "db-20260305-090703.sqlite3", 30, "copia buena");
  before.push_back("db-20260305-090703.sqlite3");
  const fs::path empty = tmp_.path() / "vacia";

  core::log::Capture cap;
  std::optional<fs::path> forced, first;
  {
    // Lifted at the end of this block, before the checks and the final copy that must succeed.
    FileSizeLimit limit(256 * 1024);
    forced = hacer_backup(db_, folder_, MAX_COPIAS, UMBRAL_HORAS, /*forzar=*/true);
    first = hacer_backup(db_, empty);
  }

  EXPECT_FALSE(forced);
  EXPECT_FALSE(first);
  // The same ten names: no partial file left behind, and no old copy rotated out by a failed one.
  EXPECT_EQ(names_in(folder_), before);
  EXPECT_EQ(test::read_text(folder_ / "db-20260305-090703.sqlite3"), "copia buena");
  EXPECT_EQ(names_in(empty), std::vector<std::string>{});
  // The failed attempt created the folder but left it empty, so the next start-up copy is still
  // due.
  EXPECT_TRUE(necesita_backup(empty));
  int errors = 0;
  for (const auto& r : test::backup_records(cap)) {
    if (r.starts_with("error: [backup-local] Error haciendo backup: ")) ++errors;
  }
  EXPECT_EQ(errors, 2);

  // With room again the next copy is made as usual.
  EXPECT_TRUE(hacer_backup(db_, empty));
  EXPECT_EQ(names_in(empty), std::vector<std::string>{"db-20260305-090703.sqlite3"});
}

}  // namespace
}  // namespace vel::desktop::backup_local
