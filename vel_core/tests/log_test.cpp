/*
 * Checks logging from the outside: tests write through named loggers and read the result back from
 * a capture, a file or a process exit code. Loggers are shared by name and the level is global to
 * the process, so a test that changes the level must put it back for those that follow. A capture
 * does that when it is destroyed, and it only sees records written during its lifetime, so it has
 * to be opened before the logging call. The level taken from the environment is settled at first
 * use, which is why that check needs new processes.
 */
#include "vel_core/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vlog = vel::core::log;

namespace vel_test {
// Lives in a named namespace because the logged text includes the qualified type name; in an
// anonymous namespace that name would be different.
struct BackupFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace vel_test

namespace {

TEST(Log, SameNameGivesSameLogger) {
  const auto a = vlog::get("vel.sync.worker");
  // Compares the handles themselves, so both calls must return the same logger object, whether the
  // name comes as a literal or as a std::string.
  EXPECT_EQ(a, vlog::get(std::string("vel.sync.worker")));
  EXPECT_NE(a, vlog::get("vel_desktop.backup_local"));
  EXPECT_EQ(a->name(), "vel.sync.worker");
}

TEST(Log, LinesFollowThePattern) {
  vlog::Capture cap;
  vlog::get("vel.desktop.runtime")->info("Arranque {}", 1);
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  // "0" stands for any digit of the time stamp.
  const std::string shape = "0000-00-00 00:00:00.000 info vel.desktop.runtime: Arranque 1";
  // The sizes must match before the loop, which indexes both strings with the same i.
  ASSERT_EQ(lines[0].size(), shape.size()) << lines[0];
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '0') {
      // The cast is needed because std::isdigit is undefined for negative values, which a plain
      // char can hold.
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(lines[0][i]))) << lines[0];
    } else {
      EXPECT_EQ(lines[0][i], shape[i]) << lines[0];
    }
  }
}

TEST(Log, GlobalLevelFiltersEveryLogger) {
  struct Case {
    vlog::Level level;
    const char* expected;  // the records that get through, by level initial
  };
  const Case cases[] = {
      {vlog::Level::debug, "diwe"}, {vlog::Level::info, "iwe"}, {vlog::Level::warning, "we"}, {vlog::Level::error, "e"}};
  // Obtained before any level change, while the loop also creates a new logger under each level.
  // Both must follow the global level, whatever the order.
  const auto existing = vlog::get("vel.sync.client");
  for (const auto& c : cases) {
    vlog::Capture cap(c.level);
    EXPECT_EQ(vlog::level(), c.level);
    for (const auto& lg : {existing, vlog::get("vel.level." + std::to_string(static_cast<int>(c.level)))}) {
      lg->debug("d");
      lg->info("i");
      lg->warn("w");
      lg->error("e");
    }
    std::string got;
    // Each message is one letter, so the last character of a line tells which record got through.
    for (const auto& line : cap.lines()) got += line.back();
    // Two loggers write the same four records, so the expected letters appear twice: warning gives
    // "we" and then "we", "wewe".
    EXPECT_EQ(got, std::string(c.expected) + c.expected) << static_cast<int>(c.level);
  }
}

TEST(Log, CaptureRestoresTheLevelSetBefore) {
  const vlog::Level before = vlog::level();
  vlog::set_level(vlog::Level::error);
  {
    vlog::Capture cap(vlog::Level::debug);
    vlog::get("vel.x")->debug("visible");
    vlog::set_level(vlog::Level::warning);  // set_level still works while capturing
    vlog::get("vel.x")->info("oculto");
    // "visible" passes at debug; "oculto" is info and is dropped once the level is warning, which
    // leaves one line.
    EXPECT_EQ(cap.lines().size(), 1u);
  }
  // The capture puts back the level found when it was opened, error, even though set_level changed
  // it to warning in between.
  EXPECT_EQ(vlog::level(), vlog::Level::error);
  vlog::set_level(before);
}

TEST(Log, NestedCapturesEachSeeOnlyTheirOwnTime) {
  vlog::Capture outer;
  const auto lg = vlog::get("vel.sync.auth");
  lg->info("uno");
  {
    vlog::Capture inner;
    lg->info("token secreto");
    EXPECT_NE(inner.text().find("token secreto"), std::string::npos);
  }
  lg->info("dos");
  EXPECT_EQ(outer.text().find("token secreto"), std::string::npos);
  // While the inner capture is alive it takes the records away from the outer one, which keeps
  // just "uno" and "dos".
  ASSERT_EQ(outer.lines().size(), 2u);
  EXPECT_NE(outer.lines()[1].find("dos"), std::string::npos);
}

TEST(Log, ExceptionHelpersNameTheTypeAndText) {
  vlog::Capture cap;
  const auto lg = vlog::get("vel_desktop.backup_local");
  // The braces must come out unchanged: the helper treats the message as plain text, not as a
  // format string waiting for an argument.
  vlog::warning_exc(lg, "[backup-local] Copia fallida {}", std::runtime_error("boom"));
  vlog::error_exc(lg, "Entrada en cuarentena", vel_test::BackupFailed("disco lleno"));
  // A null logger is accepted and writes nothing, so the count below is two, not three.
  vlog::warning_exc(nullptr, "nada", std::runtime_error("x"));
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string tail0 = " warning vel_desktop.backup_local: [backup-local] Copia fallida {} | std::runtime_error: boom";
  const std::string tail1 = " error vel_desktop.backup_local: Entrada en cuarentena | vel_test::BackupFailed: disco lleno";
  EXPECT_TRUE(lines[0].ends_with(tail0)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(tail1)) << lines[1];
}

TEST(Log, OneLineEscapesControlCharacters) {
  // Control bytes become visible escapes, so a line break inside a value can't start what looks
  // like a new log record. Bytes of UTF-8 letters such as ñ pass unchanged, as the next check
  // shows.
  EXPECT_EQ(vlog::one_line("calle\nINFO falso\r\tx\x1b[31m\x7f"), "calle\\nINFO falso\\r\\tx\\x1b[31m\\x7f");
  EXPECT_EQ(vlog::one_line("Peñíscola 12"), "Peñíscola 12");
}

TEST(Log, ParseLevel) {
  struct Case {
    const char* text;
    std::optional<vlog::Level> level;
  };
  // Case is ignored, but the whole word must match: the short form "warn", an empty text and a
  // leading space all give no level.
  const Case cases[] = {{"debug", vlog::Level::debug}, {"INFO", vlog::Level::info}, {"Warning", vlog::Level::warning},
                        {"error", vlog::Level::error}, {"warn", std::nullopt},     {"", std::nullopt},
                        {" info", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(vlog::parse_level(c.text), c.level) << c.text;
}

// The level is read from the environment once, at first use: each case runs in
// a fresh copy of this test binary.
TEST(LogDeathTest, LevelComesFromTheEnvironmentAtFirstUse) {
  // This style starts the test binary again for each death test. A plain fork would inherit a
  // level that earlier tests had already caused to be read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* env;
    vlog::Level level;
  };
  // An unknown word such as "verbose" isn't an error; the level is then info.
  const Case cases[] = {{"WARNING", vlog::Level::warning}, {"debug", vlog::Level::debug}, {"verbose", vlog::Level::info}};
  for (const auto& c : cases) {
    ::setenv("VEL_LOG_LEVEL", c.env, 1);
    // The child's memory is out of the parent's reach, so the comparison is made in the child and
    // passed back as its exit code.
    EXPECT_EXIT(std::exit(vlog::level() == c.level ? 0 : 1), testing::ExitedWithCode(0), "") << c.env;
  }
  ::unsetenv("VEL_LOG_LEVEL");
}

TEST(Log, FileSinkGetsEveryLoggerAndBadPathsAreRefused) {
  // The process id in the name keeps test runs at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("vel_log_test_" + std::to_string(::getpid()));
  const auto file = dir / "sub" / "velmora.log";
  // Neither dir nor "sub" exists yet, so adding the sink has to create the missing folders.
  ASSERT_TRUE(vlog::add_file_sink(file));
  ASSERT_TRUE(vlog::add_file_sink(dir / "sub" / "." / "velmora.log"));  // same file: written once
  vlog::get("vel.desktop.updater")->warn("Actualización pendiente");
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_NE(content.str().find("warning vel.desktop.updater: Actualización pendiente\n"), std::string::npos);
  // The first and last match being at the same place means the line was written exactly once; the
  // check above rules out that both are npos.
  EXPECT_EQ(content.str().find("pendiente\n"), content.str().rfind("pendiente\n"));

  // The parent of this path is a regular file, so no folder can be made there. The refusal is a
  // false result, not an exception.
  EXPECT_FALSE(vlog::add_file_sink(file / "no_es_carpeta.log"));
  std::filesystem::remove_all(dir);
}

}  // namespace
