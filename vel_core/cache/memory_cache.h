#pragma once
// The per-process cache: entries in memory, shared by the threads of this
// process only, lost when it ends.
//
// Expiry is checked when an entry is read; an expired entry found that way
// is removed. It holds at most max_entries entries: when a new key arrives
// at a full cache, the expired entries are removed first and, if that frees
// nothing, the least recently used third of the rest (reads, writes and
// increments count as uses).
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "vel_core/cache/cache.h"

namespace vel::core::cache {

class MemoryCache final : public Cache {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 300;

  explicit MemoryCache(std::size_t max_entries = kDefaultMaxEntries);

  // Entries held, expired ones not yet removed included.
  std::size_t size() const;

 protected:
  std::optional<std::string> do_get(const std::string& key, Instant now) override;
  void do_set(const std::string& key, std::string_view value, Instant expires, Instant now) override;
  bool do_add(const std::string& key, std::string_view value, Instant expires, Instant now) override;
  std::int64_t do_incr(const std::string& key, std::int64_t delta, Instant now) override;
  bool do_delete(const std::string& key, Instant now) override;
  void do_clear() override;

 private:
  struct Entry {
    std::string key;
    std::string value;
    Instant expires;
  };
  using Order = std::list<Entry>;

  // The live entry of the key, moved to the most recently used end; nullptr
  // when absent (an expired entry is removed).
  Entry* find_live(const std::string& key, Instant now);
  void store(const std::string& key, std::string_view value, Instant expires, Instant now);
  void cull(Instant now);

  const std::size_t max_entries_;
  mutable std::mutex mutex_;
  Order order_;  // least recently used first
  std::unordered_map<std::string, Order::iterator> index_;
};

}  // namespace vel::core::cache
