#pragma once
// Server-side sessions in the table "vel_session" of a database alias:
//   session_key   text(40) primary key
//   session_data  long text, the session's data as a JSON object
//   expire_date   instant, indexed
//
// The browser's session cookie carries only the key: 32 characters from
// [a-z0-9] drawn from a CSPRNG (about 165 bits). The data never leaves the
// server, so there is nothing to sign; the session's integrity rests on the
// key being unguessable, and a key the server did not hand out loads nothing.
// Data is stored as JSON text, never as serialised objects.
//
// Every operation runs on this thread's connection to the alias and joins
// the caller's open transaction there, if any (as a savepoint).
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vel_core/datetime.h"

namespace vel::core::sessions {

// Two weeks.
inline constexpr std::chrono::seconds kDefaultSessionAge{1'209'600};

class SessionStore {
 public:
  explicit SessionStore(std::string alias = "default", std::chrono::seconds age = kDefaultSessionAge);

  const std::string& alias() const noexcept { return alias_; }
  std::chrono::seconds age() const noexcept { return age_; }
  // Now plus the session age: the expiry given to sessions written now.
  Instant default_expiry() const;

  // A fresh random key (not yet stored).
  static std::string new_key();
  // Whether the text has the form of a stored key: 8 to 40 characters from
  // [a-z0-9]. Anything else is never looked up.
  static bool valid_key(std::string_view key);

  // Stores a new session with a fresh key (another one is drawn in the
  // unlikely case it is taken) and returns the key. `data` must be a JSON
  // object (std::invalid_argument otherwise); the expiry defaults to
  // default_expiry().
  std::string create(const nlohmann::json& data = nlohmann::json::object(),
                     std::optional<Instant> expire_at = std::nullopt);
  // The data of a live session; none when the key is malformed, unknown or
  // expired, or the stored data is not a JSON object (logged).
  std::optional<nlohmann::json> load(std::string_view key) const;
  // Replaces the data and expiry of an existing session. False when there is
  // no such row (deleted meanwhile, for example by a sign-out in another
  // request): a session is never brought back to life by a save.
  bool save(std::string_view key, const nlohmann::json& data, Instant expire_at);
  // Whether a row with this key is stored, live or expired (an expired row
  // keeps its key taken until clear_expired removes it).
  bool exists(std::string_view key) const;
  // Deletes the session; true when there was a row.
  bool delete_(std::string_view key);
  // Moves the data of a live session to a new key with a fresh expiry and
  // deletes the old row; returns the new key. An unknown or expired old key
  // gives a new empty session. Used at sign-in, so a key planted in the
  // browser beforehand is never the signed-in one.
  std::string cycle_key(std::string_view old_key);
  // Deletes every expired session; returns how many.
  std::int64_t clear_expired();

 private:
  std::string alias_;
  std::chrono::seconds age_;
};

}  // namespace vel::core::sessions
