/*
 * Keeps sessions as table rows found by a random key, with nothing cached in the object beyond a
 * database alias and an age. Keys passed in by callers are checked for form before any SQL is
 * built, and values travel as bound parameters. Writes run inside db::atomic, while reads use the
 * thread's connection directly. cycle_key combines load, create and delete_ in one transaction, so
 * a session changes key completely or not at all.
 */
#include "vel_core/sessions/store.h"

#include <sodium.h>

#include <stdexcept>

#include "vel_core/db/db.h"
#include "vel_core/log.h"

namespace vel::core::sessions {

namespace {

// valid_key accepts exactly these 36 characters; widening one without the other would make create
// return keys that load refuses.
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kKeyLength = 32;
constexpr int kCreateAttempts = 10;

// Quoted names ready to be joined into a statement. Quoting depends on the dialect, so one is
// built per statement from the connection in use.
struct Sql {
  std::string table, key, data, expire;
  explicit Sql(const db::Dialect& d)
      : table(d.quote_ident("vel_session")),
        key(d.quote_ident("session_key")),
        data(d.quote_ident("session_data")),
        expire(d.quote_ident("expire_date")) {}
};

void ensure_sodium() {
  // The static initialiser runs once, even with several threads arriving together. sodium_init
  // returns 1 when already initialised, so only a negative result is a failure.
  static const int rc = sodium_init();
  if (rc < 0) throw std::runtime_error("No se pudo iniciar el generador aleatorio seguro");
}

std::string to_text(const nlohmann::json& data) {
  // Text that is not UTF-8 is stored with replacement characters instead of
  // failing the whole save.
  return data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void require_object(const nlohmann::json& data) {
  if (!data.is_object()) throw std::invalid_argument("Los datos de una sesión han de ser un objeto JSON");
}

}  // namespace

SessionStore::SessionStore(std::string alias, std::chrono::seconds age) : alias_(std::move(alias)), age_(age) {}

Instant SessionStore::default_expiry() const { return Instant::now().plus_seconds(age_.count()); }

std::string SessionStore::new_key() {
  ensure_sodium();
  std::string key(kKeyLength, 'a');
  // randombytes_uniform gives an even 0 to 35. A random byte modulo 36 would not: 256 = 7 * 36 +
  // 4, so the first four letters would come up more often.
  for (char& c : key) c = kAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kAlphabet.size()))];
  return key;
}

bool SessionStore::valid_key(std::string_view key) {
  if (key.size() < 8 || key.size() > 40) return false;
  for (const char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string SessionStore::create(const nlohmann::json& data, std::optional<Instant> expire_at) {
  require_object(data);
  // Text and expiry are fixed before the loop, so a retry changes nothing but the key.
  const std::string text = to_text(data);
  const Instant expiry = expire_at.value_or(default_expiry());
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string key = new_key();
    try {
      // A savepoint of its own, so a clash does not spoil the caller's transaction.
      db::atomic(alias_, [&](db::Connection& c) {
        const Sql q(c.dialect());
        c.execute("INSERT INTO " + q.table + " (" + q.key + ", " + q.data + ", " + q.expire + ") VALUES (?, ?, ?)",
                  {key, text, c.dialect().instant_to_db(expiry.unix_micros())});
      });
      return key;
    } catch (const db::IntegrityError& e) {
      // Only a clash on a unique column is worth another key; other integrity errors would fail
      // again and go straight to the caller.
      if (e.kind() != db::IntegrityError::Kind::unique) throw;
    }
  }
  throw std::runtime_error("No se pudo obtener una clave de sesión libre");
}

std::optional<nlohmann::json> SessionStore::load(std::string_view key) const {
  if (!valid_key(key)) return std::nullopt;
  db::Connection& c = db::connection(alias_);
  const Sql q(c.dialect());
  const auto row =
      c.query_one("SELECT " + q.data + ", " + q.expire + " FROM " + q.table + " WHERE " + q.key + " = ?", {key});
  // A session expiring exactly now is already dead, the same boundary clear_expired uses. The
  // expired row is left in place here.
  if (!row || c.dialect().instant_from_db((*row)[1]) <= Instant::now().unix_micros()) return std::nullopt;
  // With exceptions turned off, broken text gives a discarded value, which is not an object, so
  // the next check covers both bad syntax and a wrong type.
  nlohmann::json data = nlohmann::json::parse((*row)[0].as_text(), nullptr, false);
  if (!data.is_object()) {
    if (auto lg = log::get("vel.sessions")) lg->warn("Datos de sesión dañados; se descartan");
    return std::nullopt;
  }
  return data;
}

bool SessionStore::save(std::string_view key, const nlohmann::json& data, Instant expire_at) {
  require_object(data);
  if (!valid_key(key)) return false;
  return db::atomic(alias_, [&](db::Connection& c) {
    const Sql q(c.dialect());
    return c.execute("UPDATE " + q.table + " SET " + q.data + " = ?, " + q.expire + " = ? WHERE " + q.key + " = ?",
                     {to_text(data), c.dialect().instant_to_db(expire_at.unix_micros()), key}) > 0;
  });
}

bool SessionStore::exists(std::string_view key) const {
  if (!valid_key(key)) return false;
  db::Connection& c = db::connection(alias_);
  const Sql q(c.dialect());
  return c.query_one("SELECT 1 FROM " + q.table + " WHERE " + q.key + " = ?", {key}).has_value();
}

bool SessionStore::delete_(std::string_view key) {
  if (!valid_key(key)) return false;
  return db::atomic(alias_, [&](db::Connection& c) {
    const Sql q(c.dialect());
    return c.execute("DELETE FROM " + q.table + " WHERE " + q.key + " = ?", {key}) > 0;
  });
}

std::string SessionStore::cycle_key(std::string_view old_key) {
  return db::atomic(alias_, [&] {
    // The old row goes only after its data is stored under the new key. If create throws, the
    // exception leaves the transaction and the old session remains.
    std::string key = create(load(old_key).value_or(nlohmann::json::object()));
    delete_(old_key);
    return key;
  });
}

std::int64_t SessionStore::clear_expired() {
  return db::atomic(alias_, [&](db::Connection& c) {
    const Sql q(c.dialect());
    return c.execute("DELETE FROM " + q.table + " WHERE " + q.expire + " <= ?",
                     {c.dialect().instant_to_db(Instant::now().unix_micros())});
  });
}

}  // namespace vel::core::sessions
