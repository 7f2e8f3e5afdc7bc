#pragma once
// A throw-away S3 server for integration tests: the npm package s3rver
// (node node_modules/s3rver/bin/s3rver.js) on a free port of 127.0.0.1 with
// one bucket, its data in a temporary folder, stopped when the object goes.
// s3rver accepts the access key "S3RVER" only; it checks the expiry of
// presigned addresses but does not verify Signature Version 4 signatures.
// Its listing continuation tokens are DES-encrypted, which OpenSSL 3 keeps in
// the legacy provider: node runs with that provider enabled.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vel_core/staticfiles/files.h"

extern char** environ;

namespace vel::testing {

class S3rver {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";

  // Started and listening, or null with the reason in `why_not` (not installed, no node, no answer).
  static std::unique_ptr<S3rver> start(const std::string& bucket, std::string& why_not) {
    namespace fs = std::filesystem;
    const fs::path script = core::staticfiles::source_root() / "node_modules/s3rver/bin/s3rver.js";
    if (!fs::is_regular_file(script)) {
      why_not = "s3rver no está instalado (" + script.string() + "); instálalo con npm install";
      return nullptr;
    }
    auto server = std::unique_ptr<S3rver>(new S3rver);
    server->directory_ = fs::temp_directory_path() / ("vel-s3rver-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(reinterpret_cast<std::uintptr_t>(server.get())));
    fs::remove_all(server->directory_);
    fs::create_directories(server->directory_);

    int out[2];
    if (::pipe(out) != 0) {
      why_not = "no se pudo crear la tubería para s3rver";
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {"node",      "--openssl-legacy-provider", script.string(),
                                     "--directory", server->directory_.string(),
                                     "--address", "127.0.0.1",          "--port",      "0",
                                     "--silent",  "--configure-bucket", bucket};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&server->pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    server->output_ = out[0];
    if (rc != 0) {
      server->pid_ = 0;
      why_not = "no se encontró node para arrancar s3rver";
      return nullptr;
    }

    // "S3rver listening on 127.0.0.1:40123"
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{server->output_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[512];
      const auto n = ::read(server->output_, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
      const auto at = seen.find("listening on 127.0.0.1:");
      if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
        server->port_ = std::stoi(seen.substr(at + std::string("listening on 127.0.0.1:").size()));
        return server;
      }
    }
    why_not = "s3rver no arrancó: " + seen;
    return nullptr;
  }

  ~S3rver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) ::close(output_);
    std::error_code ec;
    std::filesystem::remove_all(directory_, ec);
  }
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  S3rver() = default;

  pid_t pid_ = 0;
  int output_ = -1;
  int port_ = 0;
  std::filesystem::path directory_;
};

}  // namespace vel::testing
