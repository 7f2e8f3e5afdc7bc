/*
 * Makes and verifies password hashes with OpenSSL's PBKDF2, and draws random text from libsodium.
 * make_password() joins algorithm, iteration count, salt and digest with "$"; check_password()
 * splits that text with decode(), derives a digest again from the stored salt and count, and
 * compares the two. The probe and the dummy hash are process-wide state, of which only the dummy
 * is guarded by a mutex.
 */
#include "vel_core/auth/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <charconv>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "vel_core/settings.h"

namespace vel::core::auth {

namespace {

constexpr std::string_view kAlphanumeric = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kSaltLength = 22;
constexpr int kDigestBytes = 32;

// The static runs sodium_init() once, even with several threads arriving together; a negative
// result is kept, so each later call throws as well.
void ensure_sodium() {
  static const int ready = sodium_init();
  if (ready < 0) throw std::runtime_error("No se pudo iniciar el generador aleatorio");
}

std::string base64(const unsigned char* bytes, int size) {
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes give 4 * ((32 + 2) / 3)
  // = 44. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(static_cast<std::size_t>(4 * ((size + 2) / 3)), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, size);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string pbkdf2_digest(std::string_view password, std::string_view salt, int iterations) {
  unsigned char digest[kDigestBytes];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), kDigestBytes, digest) != 1) {
    throw std::runtime_error("No se pudo calcular el resumen de la contraseña");
  }
  return base64(digest, kDigestBytes);
}

struct Decoded {
  int iterations = 0;
  std::string_view salt;
  std::string_view digest;
};

// The parts of a well-formed hash of our algorithm, or nothing.
std::optional<Decoded> decode(std::string_view encoded) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Three "$" are required; whatever follows the third is the digest, even if it holds another
  // "$".
  while (parts.size() < 3) {
    const auto dollar = encoded.find('$', start);
    if (dollar == std::string_view::npos) return std::nullopt;
    parts.push_back(encoded.substr(start, dollar - start));
    start = dollar + 1;
  }
  parts.push_back(encoded.substr(start));
  if (parts[0] != kPasswordAlgorithm || parts[2].empty() || parts[3].empty()) return std::nullopt;
  const std::string_view iter = parts[1];
  // Digits only, so a sign is refused here; from_chars then refuses a count too large for an int.
  if (iter.empty() || iter.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int iterations = 0;
  const auto [ptr, ec] = std::from_chars(iter.data(), iter.data() + iter.size(), iterations);
  if (ec != std::errc() || ptr != iter.data() + iter.size() || iterations <= 0) return std::nullopt;
  // The views point into `encoded`, which has to outlive them.
  return Decoded{iterations, parts[2], parts[3]};
}

std::function<void()>& check_probe() {
  static std::function<void()> probe;
  return probe;
}

}  // namespace

void set_password_check_probe(std::function<void()> probe) { check_probe() = std::move(probe); }

std::int64_t password_iterations() {
  const std::int64_t configured = settings().integer("PASSWORD_ITERATIONS", kDefaultPasswordIterations);
  return configured > 0 ? configured : kDefaultPasswordIterations;
}

std::string random_alphanumeric(std::size_t length) {
  ensure_sodium();
  // One call to the random source per batch of bytes (not one per character):
  // bytes at or above the largest multiple of the alphabet size are dropped,
  // so every character stays equally likely.
  const auto size = static_cast<unsigned>(kAlphanumeric.size());
  // With 62 characters, 256 % 62 = 8 and the limit is 248 = 4 * 62, so bytes 248 to 255 are
  // dropped; kept, they would favour the first 8 characters.
  const unsigned limit = 256 - (256 % size);
  std::string out;
  out.reserve(length);
  unsigned char buffer[128];
  while (out.size() < length) {
    randombytes_buf(buffer, sizeof buffer);
    for (unsigned char b : buffer) {
      if (b >= limit) continue;
      out.push_back(kAlphanumeric[b % size]);
      if (out.size() == length) break;
    }
  }
  return out;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it does not reach the memory comparison.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string make_password(std::string_view password, std::optional<std::string> salt,
                          std::optional<std::int64_t> iterations) {
  const std::string s = salt ? std::move(*salt) : random_alphanumeric(kSaltLength);
  // A "$" in the salt would shift the split in decode(), and an empty salt is refused there, so
  // such a hash could never verify.
  if (s.empty() || s.find('$') != std::string::npos)
    throw std::invalid_argument("La sal de la contraseña no puede estar vacía ni contener «$»");
  const std::int64_t n = iterations ? *iterations : password_iterations();
  if (n <= 0 || n > std::numeric_limits<int>::max())
    throw std::invalid_argument("Número de iteraciones de contraseña fuera de rango");
  const int it = static_cast<int>(n);
  return std::string(kPasswordAlgorithm) + "$" + std::to_string(it) + "$" + s + "$" + pbkdf2_digest(password, s, it);
}

bool check_password(std::string_view password, std::string_view encoded) {
  if (encoded.empty() || !is_password_usable(encoded)) return false;
  const auto parts = decode(encoded);
  if (!parts) return false;
  if (const auto& probe = check_probe()) probe();
  return constant_time_equals(pbkdf2_digest(password, parts->salt, parts->iterations), parts->digest);
}

bool is_password_usable(std::string_view encoded) { return !encoded.starts_with(kUnusablePrefix); }

std::string make_unusable_password() { return std::string(kUnusablePrefix) + random_alphanumeric(40); }

bool dummy_password_check(std::string_view password) {
  // One dummy hash per iteration count, made on first use.
  static std::mutex mutex;
  static std::int64_t dummy_iterations = 0;
  static std::string dummy;
  const std::int64_t n = password_iterations();
  std::string encoded;
  {
    std::lock_guard lock(mutex);
    // The count is always positive, so the initial 0 makes the first call build the hash; a
    // changed setting builds it again.
    if (dummy_iterations != n) {
      dummy = make_password("velmora-dummy-password", std::nullopt, n);
      dummy_iterations = n;
    }
    // The copy lets the slow verification run after the lock is released, so sign-ins do not wait
    // for one another.
    encoded = dummy;
  }
  check_password(password, encoded);
  return false;
}

}  // namespace vel::core::auth
