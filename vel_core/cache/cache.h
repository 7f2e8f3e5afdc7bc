#pragma once
// A key/value cache of text values with lifetimes, behind one interface:
// MemoryCache (per process: the desktop and the tests) and DatabaseCache
// (the table "velmora_cache", shared by every worker process of the cloud).
//
// Values are text; callers store numbers or JSON as text. Lifetimes:
//   - none (kForever): the entry never expires;
//   - zero or negative: the entry expires at once (it is never read back);
//   - otherwise it expires that many seconds from now (300 by default).
// An entry whose expiry instant is at or before Instant::now() is gone for
// every operation.
//
// Keys: any text is accepted. A key longer than 250 bytes, or with a control
// character, a blank, bytes that are not UTF-8, or that begins with "h:", is
// stored as "h:" followed by the SHA-256 of the key in lower-case hex (66
// characters). Stored keys therefore always fit the 255-character key column
// and memcached-style limits, and a plain key never collides with a hashed one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vel_core/datetime.h"

namespace vel::core::cache {

using Timeout = std::optional<std::chrono::seconds>;
inline constexpr Timeout kForever = std::nullopt;
inline constexpr std::chrono::seconds kDefaultTimeout{300};

// The expiry of an entry that never expires: 9999-12-31 23:59:59.999999 UTC.
inline constexpr Instant kNever = Instant::from_unix_micros(253'402'300'799'999'999);

// incr/decr of a key that is absent or expired.
class CacheKeyMissing : public std::out_of_range {
 public:
  CacheKeyMissing() : std::out_of_range("La clave no está en la caché") {}
};

// incr/decr of a value that is not a whole number.
class CacheValueNotInteger : public std::invalid_argument {
 public:
  CacheValueNotInteger() : std::invalid_argument("El valor guardado en la caché no es un número entero") {}
};

// The key as stored (see above).
std::string safe_key(std::string_view key);
// The expiry instant of an entry written at `now` with `timeout`.
Instant expiry_for(const Timeout& timeout, Instant now);

class Cache {
 public:
  virtual ~Cache() = default;

  std::optional<std::string> get(std::string_view key);
  // Stores the value, replacing any entry and its lifetime.
  void set(std::string_view key, std::string_view value, Timeout timeout = kDefaultTimeout);
  // Stores the value only when the key is absent or expired; true when it
  // stored it. Atomic: of several concurrent adds of one key, one wins.
  bool add(std::string_view key, std::string_view value, Timeout timeout = kDefaultTimeout);
  // Adds delta to the whole-number value and returns the result; the entry
  // keeps its expiry. Atomic with concurrent increments. CacheKeyMissing when
  // the key is absent or expired, CacheValueNotInteger when the value is not
  // a whole number, std::overflow_error beyond 64 bits.
  std::int64_t incr(std::string_view key, std::int64_t delta = 1);
  std::int64_t decr(std::string_view key, std::int64_t delta = 1);
  // Removes the entry; true when a live one was there.
  bool delete_(std::string_view key);
  // Removes every entry.
  void clear();
  // The cached value; when there is none, make()'s value stored with add, so
  // when another writer got there first its value is the one returned.
  std::string get_or_set(std::string_view key, const std::function<std::string()>& make,
                         Timeout timeout = kDefaultTimeout);

 protected:
  // Keys arrive as safe_key() made them; `now` is the instant of the call.
  virtual std::optional<std::string> do_get(const std::string& key, Instant now) = 0;
  virtual void do_set(const std::string& key, std::string_view value, Instant expires, Instant now) = 0;
  virtual bool do_add(const std::string& key, std::string_view value, Instant expires, Instant now) = 0;
  virtual std::int64_t do_incr(const std::string& key, std::int64_t delta, Instant now) = 0;
  virtual bool do_delete(const std::string& key, Instant now) = 0;
  virtual void do_clear() = 0;

  // For the backends: the stored value plus delta, with the errors of incr().
  static std::int64_t add_to_value(std::string_view stored, std::int64_t delta);
};

// A cache built from one entry of the CACHES setting: {"BACKEND": "locmem"}
// or {"BACKEND": "database", "LOCATION": table}. ImproperlyConfigured for
// anything else.
std::shared_ptr<Cache> make_cache(const nlohmann::json& config);

// The process's cache: CACHES["default"] of the installed settings, built on
// first use (a MemoryCache when the setting is absent).
Cache& default_cache();

// Makes default_cache() return `cache` while the object lives (tests).
class ScopedDefaultCache {
 public:
  explicit ScopedDefaultCache(std::shared_ptr<Cache> cache);
  ~ScopedDefaultCache();
  ScopedDefaultCache(const ScopedDefaultCache&) = delete;
  ScopedDefaultCache& operator=(const ScopedDefaultCache&) = delete;

 private:
  std::shared_ptr<Cache> previous_;
};

}  // namespace vel::core::cache
