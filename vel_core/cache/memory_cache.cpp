/*
 * Keeps the entries in a list ordered by use, with a hash map from each key to its list position;
 * the two must hold the same keys at all times. Each do_ method locks the mutex once, and
 * find_live, store and cull rely on that lock, because the mutex cannot be taken twice by one
 * thread.
 */
#include "vel_core/cache/memory_cache.h"

namespace vel::core::cache {

MemoryCache::MemoryCache(std::size_t max_entries) : max_entries_(max_entries < 1 ? 1 : max_entries) {}

std::size_t MemoryCache::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

MemoryCache::Entry* MemoryCache::find_live(const std::string& key, Instant now) {
  const auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  if (it->second->expires <= now) {
    // The list node goes first because its iterator is read from the index entry erased next.
    order_.erase(it->second);
    index_.erase(it);
    return nullptr;
  }
  // splice relinks the node without copying it, so the iterators held in index_ stay valid.
  order_.splice(order_.end(), order_, it->second);
  return &*it->second;
}

void MemoryCache::store(const std::string& key, std::string_view value, Instant expires, Instant now) {
  if (const auto it = index_.find(key); it != index_.end()) {
    it->second->value.assign(value);
    it->second->expires = expires;
    order_.splice(order_.end(), order_, it->second);
    return;
  }
  if (order_.size() >= max_entries_) cull(now);
  order_.push_back(Entry{key, std::string(value), expires});
  index_.emplace(key, std::prev(order_.end()));
}

void MemoryCache::cull(Instant now) {
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->expires <= now) {
      // The index goes first here: the key being looked up lives in the node about to be erased.
      index_.erase(it->key);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
  if (order_.size() < max_entries_) return;
  // With 300 live entries this drops 100 and leaves 200; with 2 the division gives 0, so it is
  // raised to 1 to make room.
  std::size_t drop = order_.size() / 3;
  if (drop == 0) drop = 1;
  while (drop-- > 0 && !order_.empty()) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
}

std::optional<std::string> MemoryCache::do_get(const std::string& key, Instant now) {
  std::lock_guard lock(mutex_);
  if (Entry* e = find_live(key, now)) return e->value;
  return std::nullopt;
}

void MemoryCache::do_set(const std::string& key, std::string_view value, Instant expires, Instant now) {
  std::lock_guard lock(mutex_);
  store(key, value, expires, now);
}

bool MemoryCache::do_add(const std::string& key, std::string_view value, Instant expires, Instant now) {
  std::lock_guard lock(mutex_);
  if (find_live(key, now)) return false;
  store(key, value, expires, now);
  return true;
}

std::int64_t MemoryCache::do_incr(const std::string& key, std::int64_t delta, Instant now) {
  std::lock_guard lock(mutex_);
  Entry* e = find_live(key, now);
  if (!e) throw CacheKeyMissing();
  // Throws before the assignment, so a failed increment leaves the value alone, though find_live
  // has already marked the entry as used.
  const std::int64_t n = add_to_value(e->value, delta);
  e->value = std::to_string(n);
  return n;
}

bool MemoryCache::do_delete(const std::string& key, Instant now) {
  std::lock_guard lock(mutex_);
  const auto it = index_.find(key);
  if (it == index_.end()) return false;
  const bool live = it->second->expires > now;
  order_.erase(it->second);
  index_.erase(it);
  return live;
}

void MemoryCache::do_clear() {
  std::lock_guard lock(mutex_);
  order_.clear();
  index_.clear();
}

}  // namespace vel::core::cache
