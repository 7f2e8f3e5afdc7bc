#pragma once
// The cache in a database table, shared by every process that uses the same
// database (the cloud's workers). The table, created by the platform's
// migrations, is
//   cache_key  text(255) primary key   (keys as safe_key() stores them)
//   value      long text
//   expires    instant, indexed         (kNever for entries without a lifetime)
//
// Transactions: each operation runs on this thread's connection to the alias,
// so inside a transaction the caller has open there it is part of it (as a
// savepoint): a request that rolls back also rolls back its cache writes, and
// row locks taken by add and incr are held until the caller commits. Outside
// one, every write is its own short transaction. On SQLite a cache write
// inside a read transaction takes the database's write lock there, and fails
// with SerializationError when another connection wrote first, like any
// other late write (the view guard then runs the request again).
//
// Atomicity: add is one INSERT ... ON CONFLICT DO UPDATE ... WHERE the stored
// row has expired; incr reads the row locked (FOR UPDATE on PostgreSQL; on
// SQLite the write transaction holds the database's write lock) and writes
// the sum back in the same transaction.
//
// Expired rows are never read; they are deleted by every 64th write of this
// object and by delete_expired().
#include <atomic>
#include <string>

#include "vel_core/cache/cache.h"

namespace vel::core::cache {

class DatabaseCache final : public Cache {
 public:
  static constexpr unsigned kCullEvery = 64;

  explicit DatabaseCache(std::string table = "velmora_cache", std::string alias = "default");

  const std::string& table() const noexcept { return table_; }
  const std::string& alias() const noexcept { return alias_; }

  // Deletes the expired rows; returns how many.
  std::int64_t delete_expired();

 protected:
  std::optional<std::string> do_get(const std::string& key, Instant now) override;
  void do_set(const std::string& key, std::string_view value, Instant expires, Instant now) override;
  bool do_add(const std::string& key, std::string_view value, Instant expires, Instant now) override;
  std::int64_t do_incr(const std::string& key, std::int64_t delta, Instant now) override;
  bool do_delete(const std::string& key, Instant now) override;
  void do_clear() override;

 private:
  // Whether this write is one of the every-kCullEvery-th.
  bool cull_due() noexcept;

  std::string table_;
  std::string alias_;
  std::atomic<unsigned> writes_{0};
};

}  // namespace vel::core::cache
