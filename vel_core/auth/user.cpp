/*
 * Turns raw passwords into the stored hash, checks them against it, and derives the session
 * fingerprint from that same hash. The password field is the state they share: both setters
 * overwrite it in memory and the other methods read it, so the fingerprint changes as soon as a
 * setter stores a different hash.
 */
#include "vel_core/auth/user.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "vel_core/auth/password.h"
#include "vel_core/auth/permission.h"
#include "vel_core/settings.h"

namespace vel::core::auth {

namespace {

// Keeps this HMAC apart from any other use of the secret key.
constexpr std::string_view kSessionHashSalt = "vel.core.auth.User.session_auth_hash";

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The high half goes first, so byte 0xA7 gives 'a' (10) and then '7'.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace

void User::set_password(std::string_view raw) { password = make_password(raw); }

void User::set_unusable_password() { password = make_unusable_password(); }

bool User::check_password(std::string_view raw) const { return auth::check_password(raw, password.get()); }

bool User::has_usable_password() const { return is_password_usable(password.get()); }

std::string User::session_auth_hash() const {
  const std::string key_material = std::string(kSessionHashSalt) + settings().str("SECRET_KEY");
  unsigned char key[SHA256_DIGEST_LENGTH];
  // Digesting salt and secret together gives a 32-byte HMAC key whatever the secret's length, and
  // one that differs from the raw secret.
  SHA256(reinterpret_cast<const unsigned char*>(key_material.data()), key_material.size(), key);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  const std::string& value = password.get();
  if (HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(value.data()), value.size(), mac,
           &mac_size) == nullptr) {
    throw std::runtime_error("No se pudo calcular la firma de la sesión");
  }
  return hex(mac, mac_size);
}

const orm::Meta& register_user_record() {
  const orm::Meta& m = orm::register_record<User>();
  register_permission_record();
  return m;
}

}  // namespace vel::core::auth
