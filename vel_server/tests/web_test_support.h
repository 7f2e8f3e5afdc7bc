#pragma once
// Shared by the web tests: throw-away folders and the settings of each
// deployment with their files kept under such a folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "vel_core/http/test_client.h"
#include "vel_core/settings.h"
#include "vel_server/config/settings.h"

namespace vel::server::config::web_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ =
        fs::path(::testing::TempDir()) / ("vel_web_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
    path_ = fs::canonical(path_);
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

inline void write_file(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// The desktop settings with the data folder `data_dir` (the installation
// file is not read).
inline core::Settings local_settings(const fs::path& data_dir, core::Env extra = {}) {
  extra.emplace("VEL_DATA_DIR", data_dir.string());
  return cargar_settings(kModuloLocal, extra);
}

// The cloud settings in debug mode (no refusals), uploads under `media_root`;
// its PostgreSQL database is replaced by a shared memory database.
inline core::Settings cloud_settings(const fs::path& media_root, core::Env extra = {}) {
  extra.emplace("VEL_DEBUG", "1");
  extra.emplace("VEL_MEDIA_ROOT", media_root.string());
  core::Settings s = cargar_settings(kModuloCloud, extra);
  s.mutable_values()["DATABASES"] = {
      {"default",
       {{"ENGINE", "sqlite"}, {"NAME", "file:velmora-web-cloud?mode=memory&cache=shared"}, {"ATOMIC_REQUESTS", true}}}};
  return s;
}

// A client whose Host header the default ALLOWED_HOSTS admit.
inline core::http::TestClientOptions local_client(std::string host = "127.0.0.1") {
  core::http::TestClientOptions options;
  options.host = std::move(host);
  return options;
}

}  // namespace vel::server::config::web_test
