/*
 * Puts one front on every backend: the keyed Cache calls take the current instant, turn the key
 * into its stored form and any timeout into an expiry, then hand over to the backend's do_
 * methods. decr and get_or_set go through the other public calls and pass the raw key on.
 * make_cache picks a backend from configuration, and default_cache keeps one for the process,
 * under the same mutex as the override set by ScopedDefaultCache.
 */
#include "vel_core/cache/cache.h"

#include <openssl/evp.h>

#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "vel_core/cache/database_cache.h"
#include "vel_core/cache/memory_cache.h"
#include "vel_core/settings.h"
#include "vel_core/text.h"

namespace vel::core::cache {

namespace {

constexpr std::size_t kMaxPlainKeyBytes = 250;
constexpr std::string_view kHashedPrefix = "h:";

bool needs_hashing(std::string_view key) {
  if (key.size() > kMaxPlainKeyBytes || key.starts_with(kHashedPrefix)) return true;
  for (const char ch : key) {
    // Where char is signed, bytes from 0x80 up would be negative without this cast, pass the <=
    // 0x20 test and get every non-ASCII key hashed.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return !text::is_valid_utf8(key);
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("No se pudo calcular el resumen SHA-256 de una clave de caché");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace

// Apply it once per key: a result that starts with "h:" would be hashed again. "user:7" stays as
// it is, while "user 7" has a blank and becomes "h:" plus 64 hex digits.
std::string safe_key(std::string_view key) {
  if (!needs_hashing(key)) return std::string(key);
  return std::string(kHashedPrefix) + sha256_hex(key);
}

Instant expiry_for(const Timeout& timeout, Instant now) {
  if (!timeout) return kNever;
  const std::int64_t secs = timeout->count();
  if (secs <= 0) return now;
  // Lifetimes that would reach past the last representable instant never expire.
  if (secs >= (kNever.unix_micros() - now.unix_micros()) / 1'000'000) return kNever;
  // The test above divides instead of multiplying the timeout, so a huge one cannot overflow. With
  // 2,500,000 microseconds left it yields 2: a timeout of 1 is added here, a timeout of 2 becomes
  // kNever.
  return now.plus_seconds(secs);
}

std::int64_t Cache::add_to_value(std::string_view stored, std::int64_t delta) {
  std::int64_t n = 0;
  const char* end = stored.data() + stored.size();
  // from_chars accepts no leading blank or plus sign and may stop early, so ptr != end rejects
  // "12a". Digits too large for 64 bits set ec and are also reported as not an integer.
  const auto [ptr, ec] = std::from_chars(stored.data(), end, n);
  if (stored.empty() || ec != std::errc() || ptr != end) throw CacheValueNotInteger();
  std::int64_t out = 0;
  if (__builtin_add_overflow(n, delta, &out)) throw std::overflow_error("El incremento desborda el valor de la caché");
  return out;
}

std::optional<std::string> Cache::get(std::string_view key) { return do_get(safe_key(key), Instant::now()); }

void Cache::set(std::string_view key, std::string_view value, Timeout timeout) {
  const Instant now = Instant::now();
  do_set(safe_key(key), value, expiry_for(timeout, now), now);
}

bool Cache::add(std::string_view key, std::string_view value, Timeout timeout) {
  const Instant now = Instant::now();
  return do_add(safe_key(key), value, expiry_for(timeout, now), now);
}

std::int64_t Cache::incr(std::string_view key, std::int64_t delta) {
  return do_incr(safe_key(key), delta, Instant::now());
}

std::int64_t Cache::decr(std::string_view key, std::int64_t delta) {
  // The smallest value has no positive counterpart in 64 bits, so negating it below would
  // overflow.
  if (delta == std::numeric_limits<std::int64_t>::min())
    throw std::overflow_error("El incremento desborda el valor de la caché");
  return incr(key, -delta);
}

bool Cache::delete_(std::string_view key) { return do_delete(safe_key(key), Instant::now()); }

void Cache::clear() { do_clear(); }

std::string Cache::get_or_set(std::string_view key, const std::function<std::string()>& make, Timeout timeout) {
  if (auto hit = get(key)) return std::move(*hit);
  // No lock is taken around make(), so concurrent callers may each run it; if it throws, nothing
  // is stored.
  std::string value = make();
  if (add(key, value, timeout)) return value;
  // Another writer stored it first: theirs is the cached value (unless it
  // has expired already, in which case ours is as good as any).
  if (auto theirs = get(key)) return std::move(*theirs);
  return value;
}

std::shared_ptr<Cache> make_cache(const nlohmann::json& config) {
  const auto backend = config.is_object() ? config.find("BACKEND") : config.end();
  if (!config.is_object() || backend == config.end() || !backend->is_string())
    throw ImproperlyConfigured("CACHES: cada caché necesita un BACKEND (\"locmem\" o \"database\")");
  const std::string& name = backend->get_ref<const std::string&>();
  if (name == "locmem") return std::make_shared<MemoryCache>();
  if (name == "database") {
    const auto location = config.find("LOCATION");
    if (location == config.end() || !location->is_string() || location->get_ref<const std::string&>().empty())
      throw ImproperlyConfigured("CACHES: la caché de base de datos necesita en LOCATION el nombre de su tabla");
    return std::make_shared<DatabaseCache>(location->get<std::string>());
  }
  throw ImproperlyConfigured("CACHES: BACKEND desconocido \"" + name + "\" (se admiten \"locmem\" y \"database\")");
}

namespace {

struct DefaultCacheState {
  std::mutex mutex;
  std::shared_ptr<Cache> configured;
  std::shared_ptr<Cache> override_cache;
};

DefaultCacheState& default_state() {
  static DefaultCacheState state;
  return state;
}

}  // namespace

Cache& default_cache() {
  auto& st = default_state();
  std::lock_guard lock(st.mutex);
  if (st.override_cache) return *st.override_cache;
  // The lock is held while building, so concurrent first calls make one cache. If make_cache
  // throws, `configured` stays empty and the next call tries again; once built, the setting is not
  // read again.
  if (!st.configured) {
    const nlohmann::json& caches = settings().get("CACHES");
    const auto entry = caches.is_object() ? caches.find("default") : caches.end();
    st.configured = caches.is_object() && entry != caches.end() ? make_cache(*entry) : std::make_shared<MemoryCache>();
  }
  return *st.configured;
}

ScopedDefaultCache::ScopedDefaultCache(std::shared_ptr<Cache> cache) {
  auto& st = default_state();
  std::lock_guard lock(st.mutex);
  // Keeping the replaced override lets these objects nest, provided they are destroyed in reverse
  // order. A null cache makes default_cache() fall back to the configured one.
  previous_ = std::exchange(st.override_cache, std::move(cache));
}

ScopedDefaultCache::~ScopedDefaultCache() {
  auto& st = default_state();
  std::lock_guard lock(st.mutex);
  st.override_cache = std::move(previous_);
}

}  // namespace vel::core::cache
