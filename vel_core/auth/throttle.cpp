/*
 * Keeps sign-in counters in the default cache, treating a lost or unreadable counter as a fresh
 * start rather than an error.
 */
#include "vel_core/auth/throttle.h"

#include "vel_core/cache/cache.h"

namespace vel::core::auth {

std::int64_t count_attempt(const std::string& key, std::chrono::seconds window) {
  auto& cache = cache::default_cache();
  // Writes only when the key is absent, so a first attempt goes from 0 to 1.
  cache.add(key, "0", window);
  try {
    return cache.incr(key);
  } catch (const cache::CacheKeyMissing&) {
  } catch (const cache::CacheValueNotInteger&) {
  }
  // Expired between the two calls, or unreadable: a fresh window.
  cache.set(key, "1", window);
  return 1;
}

void uncount_attempt(const std::string& key) {
  try {
    // With the counter gone there is nothing to take back.
    cache::default_cache().decr(key);
  } catch (const cache::CacheKeyMissing&) {
  } catch (const cache::CacheValueNotInteger&) {
  }
}

void clear_attempts(const std::string& key) { cache::default_cache().delete_(key); }

}  // namespace vel::core::auth
