#pragma once
// At-rest protection of the desktop's device token (LocalSyncState).
//
// Stored form: "v1:" followed by the URL-safe Base64 (no padding) of a random
// 24-byte nonce and the libsodium secretbox (XSalsa20-Poly1305) of the token,
// so a copy of the database or of its backups does not reveal the token and a
// tampered value is refused instead of being sent.
//
// Key: derived (crypto_kdf, context "vsynctok") from the installation key,
// 32 random bytes in the file `clave_local.key` of the data folder
// (DATA_DIR), created at first use with owner-only permissions and kept
// outside the database, so database copies never carry it. The settings'
// SECRET_KEY is not used: on the desktop it is normally the development
// placeholder. Without DATA_DIR (memory databases of tests and of the test
// deployment) the key is random per process, like the databases themselves.
//
// A stored value without the "v1:" mark was left in the clear by an earlier
// installation and reads as it is (device tokens never contain ':').
#include <string>
#include <string_view>

namespace vel::api {

// Name of the installation key file inside DATA_DIR.
inline constexpr std::string_view kClaveLocalArchivo = "clave_local.key";

// The stored form of `token` (a fresh nonce each time); std::runtime_error
// when the installation key cannot be read or created.
std::string proteger_token(std::string_view token);

// The token of a stored form. A value in the clear is returned as it is; a
// protected value that does not open with this installation's key (another
// installation, a damaged value, an unreadable key) gives the empty text and
// a warning on "vel.sync.worker", since the desktop then has to be linked
// again.
std::string revelar_token(std::string_view stored);

// Whether `stored` is in the protected form (as opposed to the clear).
bool es_token_protegido(std::string_view stored);

}  // namespace vel::api
