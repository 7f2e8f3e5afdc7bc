#pragma once
// Password hashes in the one text form every node can verify:
//
//   pbkdf2_sha256$<iterations>$<salt>$<base64 digest>
//
// The digest is PBKDF2-HMAC-SHA256 (32 bytes) of the UTF-8 password with the
// salt, standard base64 with padding; the salt is 22 characters from
// [A-Za-z0-9] (about 131 bits). A hash stored with any iteration count keeps
// verifying after the setting changes, since the count travels in the text.
//
// A hash beginning with "!" is unusable: it never verifies (accounts that
// must not sign in with a password). A blank or malformed hash never
// verifies either.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vel::core::auth {

inline constexpr std::string_view kPasswordAlgorithm = "pbkdf2_sha256";
inline constexpr std::int64_t kDefaultPasswordIterations = 600'000;
inline constexpr std::string_view kUnusablePrefix = "!";

// The iteration count for new hashes: the setting PASSWORD_ITERATIONS when
// it is a positive number, else 600,000.
std::int64_t password_iterations();

// The hash of `password`. `salt` defaults to a fresh random one and must not
// contain "$" (std::invalid_argument); `iterations` defaults to
// password_iterations() and must be positive.
std::string make_password(std::string_view password, std::optional<std::string> salt = std::nullopt,
                          std::optional<std::int64_t> iterations = std::nullopt);

// Whether `password` matches `encoded`. The digests are compared in constant
// time. False for blank, unusable and malformed hashes and for other
// algorithms.
bool check_password(std::string_view password, std::string_view encoded);

// False only for unusable hashes (the "!" prefix), as the original framework
// answers; a blank hash counts as usable but still never verifies.
bool is_password_usable(std::string_view encoded);

// "!" followed by 40 random characters: a hash that never verifies.
std::string make_unusable_password();

// One full verification of `password` against a fixed dummy hash made with
// the current iteration count, so that "no such account" takes as long as a
// wrong password and the two cannot be told apart. Always false.
bool dummy_password_check(std::string_view password);

// A probe run on the verifying thread at the start of every hash
// verification (each check_password of a well-formed hash, so each
// dummy_password_check too), for tests and diagnostics; empty clears it. Set
// it only while no verification runs.
void set_password_check_probe(std::function<void()> probe);

// `length` characters drawn uniformly from [A-Za-z0-9] with a CSPRNG.
std::string random_alphanumeric(std::size_t length);

// Constant-time equality of two texts (false at once when the lengths
// differ, which is not secret here).
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace vel::core::auth
