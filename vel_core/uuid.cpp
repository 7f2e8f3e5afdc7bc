#include "vel_core/uuid.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace vel::core {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c, bool allow_upper) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (allow_upper && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits from `text`, skipping hyphens at the canonical
// positions when `hyphenated`.
std::optional<Uuid> parse_hex(std::string_view text, bool hyphenated, bool allow_upper) {
  Uuid::Bytes bytes{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hex_value(text[pos], allow_upper);
    const int lo = hex_value(text[pos + 1], allow_upper);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return Uuid(bytes);
}

void random_bytes(unsigned char* out, int count) {
  if (RAND_bytes(out, count) != 1) throw std::runtime_error("No se pudo obtener aleatoriedad segura para generar un UUID");
}

// State of the v7 generator, shared by every thread of the process.
constexpr std::uint64_t kCounterBits = 42;
constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << kCounterBits) - 1;

struct V7State {
  std::mutex mutex;
  std::uint64_t last_ms = 0;
  std::uint64_t counter = 0;
};

V7State& v7_state() {
  static V7State state;
  return state;
}

// A fresh counter leaves its top bit clear, so a millisecond has room for at
// least 2^41 further ids before the counter runs out.
std::uint64_t seed_counter(const unsigned char* random6) {
  std::uint64_t seed = 0;
  for (int i = 0; i < 6; ++i) seed = seed << 8 | random6[i];
  return seed & (kCounterMax >> 1);
}

}  // namespace

std::string Uuid::str() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHexDigits[bytes_[i] >> 4]);
    out.push_back(kHexDigits[bytes_[i] & 0x0F]);
  }
  return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  return parse_hex(text, true, false);
}

std::optional<Uuid> Uuid::parse_lenient(std::string_view text) {
  if (text.size() == 36) return parse_hex(text, true, true);
  if (text.size() == 32) return parse_hex(text, false, true);
  return std::nullopt;
}

Uuid Uuid::v7() {
  // 6 bytes to seed a new counter, 4 for the random tail; drawn outside the lock.
  unsigned char random[10];
  random_bytes(random, sizeof random);

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());

  std::uint64_t ms = 0;
  std::uint64_t counter = 0;
  {
    V7State& state = v7_state();
    std::lock_guard lock(state.mutex);
    if (now_ms > state.last_ms) {
      state.last_ms = now_ms;
      state.counter = seed_counter(random);
    } else if (state.counter < kCounterMax) {
      // Same millisecond, or the clock stepped back: keep the last timestamp.
      ++state.counter;
    } else {
      // Counter exhausted: borrow the next millisecond.
      ++state.last_ms;
      state.counter = seed_counter(random);
    }
    ms = state.last_ms;
    counter = state.counter;
  }

  Bytes b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  // Counter: 12 bits in rand_a, 30 bits at the top of rand_b.
  const auto rand_a = static_cast<std::uint16_t>(counter >> 30);
  const auto rand_b_top = static_cast<std::uint32_t>(counter & ((std::uint64_t{1} << 30) - 1));
  b[6] = static_cast<std::uint8_t>(0x70 | (rand_a >> 8));
  b[7] = static_cast<std::uint8_t>(rand_a);
  b[8] = static_cast<std::uint8_t>(0x80 | (rand_b_top >> 24));
  b[9] = static_cast<std::uint8_t>(rand_b_top >> 16);
  b[10] = static_cast<std::uint8_t>(rand_b_top >> 8);
  b[11] = static_cast<std::uint8_t>(rand_b_top);
  std::memcpy(&b[12], random + 6, 4);
  return Uuid(b);
}

Uuid Uuid::v5(const Uuid& ns, std::string_view name) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), ns.bytes_.data(), ns.bytes_.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), name.data(), name.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &digest_len) != 1 || digest_len < 16) {
    throw std::runtime_error("No se pudo calcular el SHA-1 de un UUID v5");
  }
  Bytes b{};
  std::memcpy(b.data(), digest, b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x50);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

}  // namespace vel::core

std::size_t std::hash<vel::core::Uuid>::operator()(const vel::core::Uuid& id) const noexcept {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  std::memcpy(&hi, id.bytes().data(), 8);
  std::memcpy(&lo, id.bytes().data() + 8, 8);
  // The low half of a v7 id carries the counter and the random tail; mix both halves.
  return static_cast<std::size_t>(hi * 0x9E3779B97F4A7C15ULL ^ lo);
}
