#pragma once
// One request's session, as the session middleware hands it to the views:
// a JSON object of values read lazily from the SessionStore the first time
// it is used.
//
// The middleware, after the view: when accessed(), the response varies by
// cookie; when modified(), it calls save() and sends key() in the cookie.
// A key the client sent that is unknown, expired or malformed loads as an
// empty session without a key, and save() then draws a new key, so the
// client can never choose its own session key.
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vel_core/sessions/store.h"

namespace vel::core::sessions {

// save() of a session whose row was deleted while the request ran (a
// sign-out in another request).
class SessionInterrupted : public std::runtime_error {
 public:
  SessionInterrupted() : std::runtime_error("La sesión se cerró mientras se atendía la petición") {}
};

class Session {
 public:
  // `client_key`: the session cookie's value ("" when there was none).
  explicit Session(SessionStore store, std::string client_key = "");

  // The stored session's key; "" when there is none (yet). Reading it loads
  // the session, so a key the store does not know reads as "".
  const std::string& key();

  // Dict-like access; each use marks the session accessed, writes mark it
  // modified.
  bool contains(std::string_view name);
  // The value, or `fallback` when absent.
  nlohmann::json get(std::string_view name, nlohmann::json fallback = nullptr);
  void set(const std::string& name, nlohmann::json value);
  // True when the name was there.
  bool erase(std::string_view name);
  // Empties the data (the key stays).
  void clear();
  bool empty();
  const nlohmann::json& data();

  bool modified() const noexcept { return modified_; }
  bool accessed() const noexcept { return accessed_; }

  // Ends the session: its row is deleted and the data emptied; a new key is
  // drawn only if it is saved again (sign-out).
  void flush();
  // Keeps the data under a new key and deletes the old row (sign-in).
  void cycle_key();
  // Writes the data with a fresh expiry: under a new key when the session
  // has none, else over its row (SessionInterrupted when that row is gone).
  // Clears modified().
  void save();

 private:
  void ensure_loaded();

  SessionStore store_;
  std::string key_;
  nlohmann::json data_ = nlohmann::json::object();
  bool loaded_ = false;
  bool modified_ = false;
  bool accessed_ = false;
};

}  // namespace vel::core::sessions
