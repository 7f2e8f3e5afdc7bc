// Stored keys, lifetimes, the memory cache's culling and the choice of the
// process's cache from the settings.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "vel_core/cache/database_cache.h"
#include "vel_core/cache/memory_cache.h"
#include "vel_core/settings.h"

namespace vel::core::cache {
namespace {

using namespace std::chrono_literals;

TEST(CacheKeys, PlainKeysAreKeptAndOthersHashed) {
  struct Case {
    std::string key;
    bool hashed;
  };
  // A key is kept up to 250 characters if it is valid UTF-8 without spaces or control characters.
  // One that already starts with "h:" is hashed as well, so a plain key cannot pass for the stored
  // form of another.
  const Case cases[] = {
      {"login_intentos:10.0.0.1:+34600111222", false},
      {"clave-con-ñ", false},
      {"", false},
      {std::string(250, 'a'), false},
      {std::string(251, 'a'), true},
      {"con espacio", true},
      {"tab\there", true},
      {"fin\x7f", true},
      {"no-utf8-\xc3", true},
      {"h:ya-parece-un-resumen", true},
  };
  for (const auto& c : cases) {
    const std::string stored = safe_key(c.key);
    if (!c.hashed) {
      EXPECT_EQ(stored, c.key);
      continue;
    }
    // "h:" plus 64 hexadecimal digits, the 32 bytes of SHA-256.
    EXPECT_EQ(stored.size(), 66u) << c.key;
    EXPECT_TRUE(stored.starts_with("h:")) << c.key;
    EXPECT_EQ(stored.find_first_not_of("0123456789abcdef", 2), std::string::npos) << stored;
    EXPECT_EQ(safe_key(c.key), stored) << "el resumen es estable";
  }
  // SHA-256 of "con espacio", so stored keys stay the same across versions.
  EXPECT_EQ(safe_key("con espacio"), "h:010d7dff8a766c6499f3853e44c30d8a3cee220154b3699aa769f1db3a38333a");
  // Both exceed the limit and share their first 251 characters, so the digest must cover the whole
  // key.
  EXPECT_NE(safe_key(std::string(251, 'a')), safe_key(std::string(252, 'a')));
}

TEST(CacheKeys, ExpiryOfEachTimeout) {
  const Instant now = Instant::from_unix_micros(1'767'225'600'000'000);
  EXPECT_EQ(expiry_for(kForever, now), kNever);
  // Zero and negative timeouts expire at now, and an entry is gone at its expiry instant, so get
  // does not find it.
  EXPECT_EQ(expiry_for(0s, now), now);
  EXPECT_EQ(expiry_for(-1s, now), now);
  EXPECT_EQ(expiry_for(300s, now), now.plus_seconds(300));
  // Converted to microseconds, this many seconds would overflow 64 bits, so the result is capped
  // at kNever.
  EXPECT_EQ(expiry_for(std::chrono::seconds(std::numeric_limits<std::int64_t>::max() / 2), now), kNever);
  EXPECT_EQ(kNever.iso(), "9999-12-31T23:59:59.999999+00:00");
}

TEST(MemoryCacheCulling, NeverHoldsMoreThanItsMaximumAndDropsTheLeastRecentlyUsed) {
  MemoryCache cache(9);
  for (int i = 0; i < 9; ++i) cache.set("k" + std::to_string(i), "0");
  EXPECT_EQ(cache.size(), 9u);
  // k0 and k1 used again: the least recently used are now k2, k3, k4.
  EXPECT_TRUE(cache.get("k0"));
  // incr refreshes recency as get does, which leaves the order k2 to k8, k0, k1.
  EXPECT_EQ(cache.incr("k1"), 1);
  // A full cache drops a batch and not a single entry: k2 to k4 go, a third of the nine, and k5
  // stays.
  cache.set("nueva", "v");
  EXPECT_LE(cache.size(), 9u);
  for (const char* gone : {"k2", "k3", "k4"}) EXPECT_EQ(cache.get(gone), std::nullopt) << gone;
  for (const char* kept : {"k0", "k5", "k8", "nueva"}) EXPECT_TRUE(cache.get(kept)) << kept;
}

TEST(MemoryCacheCulling, ExpiredEntriesGoFirst) {
  ScopedClockOverride clock(Instant::from_unix_micros(1'767'225'600'000'000));
  MemoryCache cache(4);
  cache.set("viva-1", "v");
  cache.set("caduca", "v", 1s);
  cache.set("viva-2", "v");
  cache.set("viva-3", "v");
  // At 2 s "caduca" has expired. Dropping it makes the room needed, so "viva-1", the oldest live
  // entry, must survive: 4 - 1 + 1 = 4.
  clock.advance_micros(2'000'000);
  cache.set("nueva", "v");
  EXPECT_EQ(cache.size(), 4u);
  for (const char* kept : {"viva-1", "viva-2", "viva-3", "nueva"}) EXPECT_TRUE(cache.get(kept)) << kept;
}

TEST(CacheSettings, BackendChosenFromTheCachesSetting) {
  EXPECT_NE(dynamic_cast<MemoryCache*>(make_cache({{"BACKEND", "locmem"}}).get()), nullptr);
  const auto db = make_cache({{"BACKEND", "database"}, {"LOCATION", "velmora_cache"}});
  ASSERT_NE(dynamic_cast<DatabaseCache*>(db.get()), nullptr);
  EXPECT_EQ(static_cast<DatabaseCache&>(*db).table(), "velmora_cache");
  EXPECT_EQ(static_cast<DatabaseCache&>(*db).alias(), "default");
  // Refused in turn: an unknown backend, a database without its table name, no backend, and a
  // value that is not an object.
  for (const nlohmann::json& bad : {nlohmann::json{{"BACKEND", "memcached"}}, nlohmann::json{{"BACKEND", "database"}},
                                    nlohmann::json::object(), nlohmann::json("locmem")}) {
    EXPECT_THROW(make_cache(bad), ImproperlyConfigured) << bad.dump();
  }
}

TEST(CacheSettings, OverrideReplacesTheProcessCacheWhileItLives) {
  auto mine = std::make_shared<MemoryCache>();
  {
    // Overrides nest: each destructor brings back the cache that was in force before it, so they
    // have to end in reverse order.
    ScopedDefaultCache outer(mine);
    EXPECT_EQ(&default_cache(), mine.get());
    {
      auto inner_cache = std::make_shared<MemoryCache>();
      ScopedDefaultCache inner(inner_cache);
      EXPECT_EQ(&default_cache(), inner_cache.get());
    }
    EXPECT_EQ(&default_cache(), mine.get());
  }
  // mine is still held here, so its address cannot have been reused and the comparison below is
  // meaningful.
  Cache& process_cache = default_cache();
  EXPECT_NE(&process_cache, mine.get());
  EXPECT_EQ(&default_cache(), &process_cache) << "la caché del proceso es una sola";
}

}  // namespace
}  // namespace vel::core::cache
