/*
 * Keeps one session's values in memory between a lazy load and an explicit save. Every access goes
 * through ensure_loaded first, and the accessed and modified flags record what the caller then has
 * to do. Changes made by set, erase and clear reach the store only through save or cycle_key,
 * whereas flush deletes the row at once.
 */
#include "vel_core/sessions/session.h"

#include "vel_core/db/db.h"

namespace vel::core::sessions {

Session::Session(SessionStore store, std::string client_key) : store_(std::move(store)), key_(std::move(client_key)) {}

void Session::ensure_loaded() {
  if (loaded_) return;
  loaded_ = true;
  if (key_.empty()) return;
  if (auto data = store_.load(key_)) {
    data_ = std::move(*data);
  } else {
    // Unknown to the store: the client's key is dropped, never adopted.
    key_.clear();
  }
}

// Unlike the value methods, this leaves accessed_ alone.
const std::string& Session::key() {
  ensure_loaded();
  return key_;
}

bool Session::contains(std::string_view name) {
  ensure_loaded();
  accessed_ = true;
  return data_.contains(name);
}

nlohmann::json Session::get(std::string_view name, nlohmann::json fallback) {
  ensure_loaded();
  accessed_ = true;
  const auto it = data_.find(name);
  return it == data_.end() ? std::move(fallback) : *it;
}

void Session::set(const std::string& name, nlohmann::json value) {
  ensure_loaded();
  accessed_ = modified_ = true;
  data_[name] = std::move(value);
}

bool Session::erase(std::string_view name) {
  ensure_loaded();
  accessed_ = true;
  const auto it = data_.find(name);
  // Erasing an absent name changes nothing, so modified_ stays as it was and no save is called
  // for.
  if (it == data_.end()) return false;
  data_.erase(it);
  modified_ = true;
  return true;
}

void Session::clear() {
  ensure_loaded();
  accessed_ = modified_ = true;
  data_ = nlohmann::json::object();
}

bool Session::empty() {
  ensure_loaded();
  accessed_ = true;
  return data_.empty();
}

const nlohmann::json& Session::data() {
  ensure_loaded();
  accessed_ = true;
  return data_;
}

// clear() comes first because it loads the session, which drops an unknown key before the deletion
// below.
void Session::flush() {
  clear();
  if (!key_.empty()) store_.delete_(key_);
  key_.clear();
}

void Session::cycle_key() {
  ensure_loaded();
  accessed_ = modified_ = true;
  // key_ takes the new value only after db::atomic returns; if creating or deleting throws, the
  // session still holds its old key.
  key_ = db::atomic(store_.alias(), [&] {
    std::string fresh = store_.create(data_);
    if (!key_.empty()) store_.delete_(key_);
    return fresh;
  });
}

void Session::save() {
  ensure_loaded();
  const Instant expiry = store_.default_expiry();
  if (key_.empty()) {
    key_ = store_.create(data_, expiry);
  } else if (!store_.save(key_, data_, expiry)) {
    throw SessionInterrupted();
  }
  modified_ = false;
}

}  // namespace vel::core::sessions
