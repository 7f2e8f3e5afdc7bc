/*
 * Carries out the cache operations as SQL on one table, binding keys, values and instants as
 * parameters and joining only quoted identifiers into the text. Reads go straight to the alias's
 * connection, while writes run inside db::atomic. A row whose expires is at or before `now` counts
 * as absent even while it still exists; set and add also count their calls and periodically delete
 * such rows.
 */
#include "vel_core/cache/database_cache.h"

#include "vel_core/db/db.h"

namespace vel::core::cache {

namespace {

struct Sql {
  std::string table;
  std::string key;
  std::string value;
  std::string expires;

  Sql(const db::Dialect& d, const std::string& t)
      : table(d.quote_ident(t)),
        key(d.quote_ident("cache_key")),
        value(d.quote_ident("value")),
        expires(d.quote_ident("expires")) {}
};

std::int64_t delete_expired_on(db::Connection& c, const std::string& table, Instant now) {
  const Sql q(c.dialect(), table);
  return c.execute("DELETE FROM " + q.table + " WHERE " + q.expires + " <= ?",
                   {c.dialect().instant_to_db(now.unix_micros())});
}

}  // namespace

DatabaseCache::DatabaseCache(std::string table, std::string alias)
    : table_(std::move(table)), alias_(std::move(alias)) {}

bool DatabaseCache::cull_due() noexcept {
  // fetch_add returns the count before this call, so 63 and 127, the 64th and 128th calls, are
  // due. Relaxed order is enough because the counter guards no other data.
  return writes_.fetch_add(1, std::memory_order_relaxed) % kCullEvery == kCullEvery - 1;
}

std::int64_t DatabaseCache::delete_expired() {
  return db::atomic(alias_, [&](db::Connection& c) { return delete_expired_on(c, table_, Instant::now()); });
}

std::optional<std::string> DatabaseCache::do_get(const std::string& key, Instant now) {
  db::Connection& c = db::connection(alias_);
  const Sql q(c.dialect(), table_);
  const auto row =
      c.query_one("SELECT " + q.value + ", " + q.expires + " FROM " + q.table + " WHERE " + q.key + " = ?", {key});
  if (!row || c.dialect().instant_from_db((*row)[1]) <= now.unix_micros()) return std::nullopt;
  return (*row)[0].as_text();
}

void DatabaseCache::do_set(const std::string& key, std::string_view value, Instant expires, Instant now) {
  const bool cull = cull_due();
  db::atomic(alias_, [&](db::Connection& c) {
    const db::Dialect& d = c.dialect();
    c.execute(d.upsert(table_, {"cache_key", "value", "expires"}, {"cache_key"}, {"value", "expires"}),
              {key, value, d.instant_to_db(expires.unix_micros())});
    // Runs after the upsert, so an entry stored with a zero timeout (expires equal to now) is
    // deleted again in the same transaction.
    if (cull) delete_expired_on(c, table_, now);
  });
}

bool DatabaseCache::do_add(const std::string& key, std::string_view value, Instant expires, Instant now) {
  const bool cull = cull_due();
  return db::atomic(alias_, [&](db::Connection& c) {
    const db::Dialect& d = c.dialect();
    // Its quoted table name qualifies expires in the WHERE below, since the row proposed for
    // insertion has a column of that name too. The fourth parameter, `now`, fills that condition.
    const Sql q(d, table_);
    // Inserts, or replaces a row that has expired; a live row is left alone
    // and the statement changes nothing.
    const std::string sql = d.upsert(table_, {"cache_key", "value", "expires"}, {"cache_key"}, {"value", "expires"}) +
                            " WHERE " + q.table + "." + q.expires + " <= ?";
    const bool stored =
        c.execute(sql, {key, value, d.instant_to_db(expires.unix_micros()), d.instant_to_db(now.unix_micros())}) > 0;
    if (cull) delete_expired_on(c, table_, now);
    return stored;
  });
}

std::int64_t DatabaseCache::do_incr(const std::string& key, std::int64_t delta, Instant now) {
  return db::atomic(alias_, [&](db::Connection& c) {
    const db::Dialect& d = c.dialect();
    const Sql q(d, table_);
    const auto row = c.query_one("SELECT " + q.value + ", " + q.expires + " FROM " + q.table + " WHERE " + q.key +
                                     " = ?" + std::string(d.for_update_clause()),
                                 {key});
    if (!row || d.instant_from_db((*row)[1]) <= now.unix_micros()) throw CacheKeyMissing();
    // A throw here skips the UPDATE, so the stored value stays as it was. The UPDATE writes only
    // the value column, which is how the entry keeps its expiry.
    const std::int64_t n = add_to_value((*row)[0].as_text(), delta);
    c.execute("UPDATE " + q.table + " SET " + q.value + " = ? WHERE " + q.key + " = ?", {std::to_string(n), key});
    return n;
  });
}

bool DatabaseCache::do_delete(const std::string& key, Instant now) {
  return db::atomic(alias_, [&](db::Connection& c) {
    const db::Dialect& d = c.dialect();
    const Sql q(d, table_);
    // RETURNING takes the expiry from the deleted row itself, with no separate read before it. An
    // expired row is deleted as well, but the result is then false.
    const auto row = c.query_one("DELETE FROM " + q.table + " WHERE " + q.key + " = ? RETURNING " + q.expires, {key});
    return row && d.instant_from_db((*row)[0]) > now.unix_micros();
  });
}

void DatabaseCache::do_clear() {
  db::atomic(alias_, [&](db::Connection& c) { c.execute("DELETE FROM " + Sql(c.dialect(), table_).table); });
}

}  // namespace vel::core::cache
