#pragma once
// Helpers of the desktop tests: temporary folders, environment variables,
// small SQLite databases opened directly, files of a given age and the log
// records of the backup logger.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vel_core/log.h"

namespace vel::desktop::test {

namespace fs = std::filesystem;

// A fresh folder for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ =
        fs::path(testing::TempDir()) / ("vel_desktop_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for one test and puts back what was there.
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The process's time zone (TZ) for one test.
class ZonaHoraria {
 public:
  explicit ZonaHoraria(const std::string& tz) : var_("TZ", tz) { ::tzset(); }
  ~ZonaHoraria() { ::tzset(); }
  ZonaHoraria(const ZonaHoraria&) = delete;
  ZonaHoraria& operator=(const ZonaHoraria&) = delete;

 private:
  EnvVar var_;
};

// One SQLite connection on a file.
class Db {
 public:
  explicit Db(const fs::path& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    if (sqlite3_open_v2(path.string().c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      const std::string msg = db_ ? sqlite3_errmsg(db_) : "sin memoria";
      sqlite3_close(db_);
      throw std::runtime_error("open " + path.string() + ": " + msg);
    }
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      const std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(sql + ": " + msg);
    }
  }
  // The first column of the first row, as text.
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A database with the table coches holding `rows` rows.
inline void create_db(const fs::path& path, int rows) {
  Db db(path);
  db.exec("CREATE TABLE coches(id INTEGER PRIMARY KEY, matricula TEXT NOT NULL)");
  db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
          ") INSERT INTO coches(matricula) SELECT printf('%04dBCD', i) FROM n");
}

// Rows of coches in a copy, after checking that it is a sound database.
inline int rows_in(const fs::path& copy) {
  Db db(copy, SQLITE_OPEN_READONLY);
  const std::string check = db.scalar("PRAGMA integrity_check");
  if (check != "ok") throw std::runtime_error("integrity_check: " + check);
  return std::stoi(db.scalar("SELECT count(*) FROM coches"));
}

// A file (any content) last modified `hours` ago.
inline void touch(const fs::path& path, double hours_ago, const std::string& content = "x") {
  std::ofstream(path, std::ios::binary) << content;
  const auto age =
      std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::duration<double>(hours_ago * 3600));
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// File names of a folder, sorted; empty when it does not exist.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The captured records of the backup logger as "level: message".
inline std::vector<std::string> backup_records(const core::log::Capture& cap) {
  const std::string tag = " vel_desktop.backup_local: ";
  std::vector<std::string> out;
  for (const auto& line : cap.lines()) {
    const auto at = line.find(tag);
    if (at == std::string::npos) continue;
    // The level is the word before the logger's name, after the time stamp.
    const auto level_start = line.rfind(' ', at - 1) + 1;
    out.push_back(line.substr(level_start, at - level_start) + ": " + line.substr(at + tag.size()));
  }
  return out;
}

}  // namespace vel::desktop::test
