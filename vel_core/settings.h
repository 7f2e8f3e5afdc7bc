#pragma once
// The running program's settings: plain values computed once at start by the
// selected deployment module (vel_server/config/settings) and read everywhere
// else. Nothing rewrites them afterwards except the desktop's cloud address,
// which the connection screen may change while the program runs.
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vel::core {

// A snapshot of environment variables; presence matters (an empty value is not
// an absent one).
using Env = std::map<std::string, std::string, std::less<>>;
Env process_env();
std::optional<std::string> env_get(const Env& env, std::string_view name);
std::string env_get(const Env& env, std::string_view name, std::string_view fallback);

// Raised when a deployment refuses to start with the configuration it was given.
class ImproperlyConfigured : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Settings {
 public:
  Settings() = default;
  explicit Settings(nlohmann::json values) : values_(std::move(values)) {}

  bool has(std::string_view key) const;
  // The value, or null when the deployment does not define the setting.
  const nlohmann::json& get(std::string_view key) const;
  std::string str(std::string_view key, std::string_view fallback = "") const;
  bool flag(std::string_view key, bool fallback = false) const;
  std::int64_t integer(std::string_view key, std::int64_t fallback = 0) const;
  std::vector<std::string> list(std::string_view key) const;

  const nlohmann::json& values() const { return values_; }
  nlohmann::json& mutable_values() { return values_; }

 private:
  nlohmann::json values_ = nlohmann::json::object();
};

// Installs the settings of this process (once, at start; tests may replace them).
void install_settings(Settings settings);
// The installed settings; empty settings before any install.
const Settings& settings();

// SYNC_REMOTE_URL: the one setting the running desktop may change (guarded).
std::string sync_remote_url();
void set_sync_remote_url(std::string url);

// Replaces the installed settings for the lifetime of the object (tests).
class ScopedSettings {
 public:
  explicit ScopedSettings(Settings settings);
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  std::shared_ptr<const Settings> previous_;
};

}  // namespace vel::core
