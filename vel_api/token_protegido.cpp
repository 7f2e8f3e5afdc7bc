/*
 * Seals a token into storable text and opens it again, with a key held outside that text. Both
 * directions go through clave_token, which reads or creates the key file of the data folder,
 * derives the token subkey from it and keeps the subkey in a process-wide map under a mutex.
 * Sealing lets key errors reach its caller, while opening turns them, like damaged text, into a
 * warning and an empty result.
 */
#include "vel_api/token_protegido.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "vel_core/log.h"
#include "vel_core/settings.h"

namespace vel::api {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarca = "v1:";
constexpr int kVariante = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
// Eight characters, the context length crypto_kdf takes, plus the terminator. Changing this or
// kSubclaveToken derives another subkey, and tokens already stored no longer open.
constexpr char kContexto[crypto_kdf_CONTEXTBYTES + 1] = "vsynctok";
constexpr std::uint64_t kSubclaveToken = 1;

using Clave = std::array<unsigned char, crypto_secretbox_KEYBYTES>;
// Clave holds both the master key and the secretbox key, so the two sizes must agree.
static_assert(crypto_kdf_KEYBYTES == crypto_secretbox_KEYBYTES);

// The static runs sodium_init once, even with concurrent first calls. An already initialised
// library answers 1, so only a negative value counts as failure.
void ensure_sodium() {
  static const int rc = sodium_init();
  if (rc < 0) throw std::runtime_error("No se pudo iniciar libsodium.");
}

[[noreturn]] void fallo(const std::string& que, const fs::path& ruta, int err) {
  throw std::runtime_error(que + " «" + ruta.string() + "»: " + std::strerror(err));
}

// Reads the installation key; none when the file does not exist.
std::optional<Clave> leer_clave(const fs::path& ruta) {
  std::ifstream in(ruta, std::ios::binary);
  if (!in) {
    // Absence means first use and leads to crear_clave; a file that exists but does not open is an
    // error.
    if (!fs::exists(ruta)) return std::nullopt;
    fallo("No se puede leer la clave local", ruta, errno);
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A wrong size throws instead of counting as absent: a replacement key could not open the tokens
  // already sealed.
  if (bytes.size() != crypto_kdf_KEYBYTES)
    throw std::runtime_error("La clave local «" + ruta.string() + "» está dañada (tamaño inesperado).");
  Clave clave{};
  std::memcpy(clave.data(), bytes.data(), clave.size());
  sodium_memzero(bytes.data(), bytes.size());
  return clave;
}

// Writes a new random key to a sibling file with owner-only permissions,
// then links it in place: when another process created the key first, its
// key wins and is the one read back.
Clave crear_clave(const fs::path& ruta) {
  static std::atomic<unsigned long> secuencia{0};
  fs::create_directories(ruta.parent_path());
  fs::path tmp;
  int fd = -1;
  for (int intento = 0; fd < 0; ++intento) {
    tmp = ruta;
    tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(secuencia++);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL refuses a name that is already taken; the loop then moves to the next counter value.
    // Any other error, or too many collisions, ends it.
    if (fd < 0 && (errno != EEXIST || intento > 100)) fallo("No se puede crear la clave local", tmp, errno);
  }
  Clave nueva{};
  crypto_kdf_keygen(nueva.data());
  const auto abortar = [&](const char* que) {
    // Saved first, because close and unlink may overwrite errno.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    sodium_memzero(nueva.data(), nueva.size());
    fallo(que, tmp, err);
  };
  // write may take fewer bytes than asked: if 20 of 32 go out, hecho becomes 20 and the next call
  // sends the other 12.
  for (std::size_t hecho = 0; hecho < nueva.size();) {
    const auto n = ::write(fd, nueva.data() + hecho, nueva.size() - hecho);
    if (n < 0) {
      if (errno == EINTR) continue;
      abortar("No se puede escribir la clave local");
    }
    hecho += static_cast<std::size_t>(n);
  }
  // Flushed before the link, so the final name is not given to contents still on their way to
  // disk.
  if (::fsync(fd) != 0) abortar("No se puede volcar la clave local");
  const int cerrado = ::close(fd);
  // Cleared before the result is checked, so abortar does not close the descriptor a second time.
  fd = -1;
  if (cerrado != 0) abortar("No se puede cerrar la clave local");
  // Unlike rename, link fails with EEXIST instead of replacing an existing key. Once linked, the
  // data stays reachable through ruta after the temporary name is removed.
  const int enlazado = ::link(tmp.c_str(), ruta.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  sodium_memzero(nueva.data(), nueva.size());
  if (enlazado != 0 && err != EEXIST) fallo("No se puede guardar la clave local", ruta, err);
  auto guardada = leer_clave(ruta);
  if (!guardada) fallo("No se puede leer la clave local", ruta, ENOENT);
  return *guardada;
}

// The token key of the running installation, by data folder ("" for the
// per-process key), derived once.
Clave clave_token() {
  ensure_sodium();
  static std::mutex mutex;
  static std::map<std::string, Clave> por_carpeta;
  const std::string carpeta = core::settings().str("DATA_DIR");
  // Held while the file is read or created, so threads starting together share one derivation. If
  // that throws, nothing is cached and the next call tries again.
  std::lock_guard lock(mutex);
  if (auto it = por_carpeta.find(carpeta); it != por_carpeta.end()) return it->second;
  Clave maestra{};
  if (carpeta.empty()) {
    crypto_kdf_keygen(maestra.data());
  } else {
    const fs::path ruta = fs::path(carpeta) / std::string(kClaveLocalArchivo);
    auto leida = leer_clave(ruta);
    maestra = leida ? *leida : crear_clave(ruta);
  }
  Clave derivada{};
  crypto_kdf_derive_from_key(derivada.data(), derivada.size(), kSubclaveToken, kContexto, maestra.data());
  sodium_memzero(maestra.data(), maestra.size());
  return por_carpeta.emplace(carpeta, derivada).first->second;
}

}  // namespace

bool es_token_protegido(std::string_view stored) { return stored.starts_with(kMarca); }

std::string proteger_token(std::string_view token) {
  Clave clave = clave_token();
  // Layout: 24 bytes of nonce, 16 of authentication tag, then the ciphertext, as long as the
  // token. A 43-byte token gives 83 bytes.
  std::vector<unsigned char> caja(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + token.size());
  unsigned char* nonce = caja.data();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(caja.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(token.data()),
                        token.size(), nonce, clave.data());
  sodium_memzero(clave.data(), clave.size());
  std::string texto(sodium_base64_ENCODED_LEN(caja.size(), kVariante), '\0');
  sodium_bin2base64(texto.data(), texto.size(), caja.data(), caja.size(), kVariante);
  // ENCODED_LEN counts the terminator: 83 bytes need 111 characters, so texto starts with 112 and
  // is cut to 111 here.
  texto.resize(std::strlen(texto.c_str()));
  return std::string(kMarca) + texto;
}

std::string revelar_token(std::string_view stored) {
  if (!es_token_protegido(stored)) return std::string(stored);
  const auto aviso = [](std::string_view motivo) {
    core::log::get("vel.sync.worker")
        ->warn("El token de dispositivo guardado no se puede leer ({}); hay que volver a pegarlo.", motivo);
    return std::string();
  };
  const std::string_view texto = stored.substr(kMarca.size());
  if (texto.empty()) return aviso("forma dañada");
  std::vector<unsigned char> caja(texto.size());
  std::size_t largo = 0;
  // With no end pointer, trailing characters that do not decode make the call fail. The minimum of
  // 40 bytes keeps the subtraction that sizes the token below from wrapping around.
  if (sodium_base642bin(caja.data(), caja.size(), texto.data(), texto.size(), nullptr, &largo, nullptr, kVariante) !=
          0 ||
      largo < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return aviso("forma dañada");
  Clave clave{};
  try {
    clave = clave_token();
  } catch (const std::exception& e) {
    return aviso(e.what());
  }
  std::string token(largo - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  const int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(token.data()),
                                            caja.data() + crypto_secretbox_NONCEBYTES,
                                            largo - crypto_secretbox_NONCEBYTES, caja.data(), clave.data());
  sodium_memzero(clave.data(), clave.size());
  if (rc != 0) return aviso("no corresponde a la clave de esta instalación");
  return token;
}

}  // namespace vel::api
