/*
 * Holds the process's settings behind one shared pointer that is swapped whole, plus a separately
 * locked override for the remote address. The typed getters return their fallback when a key is
 * missing or holds another JSON type, so a badly typed setting does not throw. Installing or
 * restoring settings also clears the override. Code that needs both mutexes takes install_mutex
 * first; the reverse order elsewhere could deadlock.
 */
#include "vel_core/settings.h"

#include <atomic>
#include <mutex>

extern char** environ;

namespace vel::core {

namespace {

// Built on first use, so it works during static initialisation too, and starts with empty settings
// so the pointer is not null.
std::shared_ptr<const Settings>& installed() {
  static std::shared_ptr<const Settings> current = std::make_shared<const Settings>();
  return current;
}

std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}

std::mutex& remote_url_mutex() {
  static std::mutex m;
  return m;
}

// No value means no override. An override holding an empty string still counts and hides the
// configured address.
std::optional<std::string>& remote_url_override() {
  static std::optional<std::string> value;
  return value;
}

// get returns a reference, so the null for a missing key must outlive the call.
const nlohmann::json& null_json() {
  static const nlohmann::json value;
  return value;
}

}  // namespace

Env process_env() {
  Env env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the first "=" splits: "A=b=c" gives A the value "b=c", and "A=" gives an empty value.
    // emplace keeps the first of two entries with one name.
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

std::optional<std::string> env_get(const Env& env, std::string_view name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

std::string env_get(const Env& env, std::string_view name, std::string_view fallback) {
  auto it = env.find(name);
  return it == env.end() ? std::string(fallback) : it->second;
}

bool Settings::has(std::string_view key) const { return values_.contains(key); }

const nlohmann::json& Settings::get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? null_json() : *it;
}

std::string Settings::str(std::string_view key, std::string_view fallback) const {
  const auto& v = get(key);
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

bool Settings::flag(std::string_view key, bool fallback) const {
  const auto& v = get(key);
  return v.is_boolean() ? v.get<bool>() : fallback;
}

std::int64_t Settings::integer(std::string_view key, std::int64_t fallback) const {
  const auto& v = get(key);
  // A number written as 3.0 is a float in JSON terms and gives the fallback, as does the string
  // "3".
  return v.is_number_integer() ? v.get<std::int64_t>() : fallback;
}

std::vector<std::string> Settings::list(std::string_view key) const {
  std::vector<std::string> result;
  const auto& v = get(key);
  if (!v.is_array()) return result;
  for (const auto& item : v) {
    // Items of other types are dropped silently: ["a", 1, "b"] gives "a" and "b".
    if (item.is_string()) result.push_back(item.get<std::string>());
  }
  return result;
}

void install_settings(Settings settings) {
  auto next = std::make_shared<const Settings>(std::move(settings));
  std::lock_guard lock(install_mutex());
  std::atomic_store(&installed(), next);
  std::lock_guard url_lock(remote_url_mutex());
  remote_url_override().reset();
}

const Settings& settings() {
  // The shared pointer is replaced only at start and by tests; readers keep a
  // reference for the duration of a call.
  return *std::atomic_load(&installed());
}

std::string sync_remote_url() {
  {
    // The lock covers only the override and is released before the installed settings are read.
    std::lock_guard lock(remote_url_mutex());
    if (remote_url_override()) return *remote_url_override();
  }
  return settings().str("SYNC_REMOTE_URL");
}

void set_sync_remote_url(std::string url) {
  std::lock_guard lock(remote_url_mutex());
  remote_url_override() = std::move(url);
}

// The current pointer is saved before the body replaces it. Nested scopes must end in reverse
// order, since each one puts back what it found.
ScopedSettings::ScopedSettings(Settings settings) : previous_(std::atomic_load(&installed())) {
  install_settings(std::move(settings));
}

ScopedSettings::~ScopedSettings() {
  std::lock_guard lock(install_mutex());
  std::atomic_store(&installed(), previous_);
  std::lock_guard url_lock(remote_url_mutex());
  remote_url_override().reset();
}

}  // namespace vel::core
