/*
 * Brings a repository's signed metadata up to date in the order root, timestamp, snapshot,
 * targets, and downloads target files that match their signed length and hashes. Cliente starts
 * from the stored root.json; its keys check the signatures, the timestamp fixes the snapshot's
 * version and the snapshot fixes that of the targets, so refrescar must run its steps in that
 * order. Accepted documents are stored in carpeta_metadata, where later runs use them to detect
 * versions going backwards. comprobar_target_local repeats the check of one file from those stored
 * documents, without the network. Refusals are thrown as ErrorTuf.
 */
#include "vel_desktop/tuf.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace vel::desktop::tuf {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Largest sizes of the files whose length no other metadata gives.
constexpr std::uint64_t kMaxRoot = 512'000;
constexpr std::uint64_t kMaxTimestamp = 16'384;
constexpr std::uint64_t kMaxMetadata = 2'000'000;
// Root versions followed in one refresh.
constexpr int kMaxRotaciones = 32;

// Appends the exact bytes that signatures cover: no spaces, keys in byte order, and only quotes
// and backslashes escaped, so a line break inside a string stays a raw byte. For example {"b": [1,
// true], "a": "x"} becomes {"a":"x","b":[1,true]}. Changing a single byte of this output makes the
// existing signatures fail.
void canon(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::null:
      out += "null";
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    // Kept apart from the signed case because a value above the int64 maximum would otherwise be
    // written as negative.
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case json::value_t::string: {
      out += '"';
      for (const char c : v.get_ref<const std::string&>()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        canon(e, out);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      // nlohmann::json keeps object keys in std::map order: by their bytes.
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        // Wrapped in a json value so that keys get the same quoting and escaping as other strings.
        canon(json(k), out);
        out += ':';
        canon(e, out);
      }
      out += '}';
      return;
    }
    default:
      throw ErrorTuf("JSON canónico: valor no representable (número decimal o binario)");
  }
}

// Gives lowercase hex, and callers compare it as plain text, so a signed hash written in capitals
// does not match.
std::string digest_hex(const EVP_MD* md, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) throw ErrorTuf("EVP_Digest falló");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0x3f gives "3f".
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 0xf];
  }
  return hex;
}

// Takes hex digits in pairs and nothing else: "0a1f" gives the two bytes 0x0a and 0x1f, while
// "0a1" and "0axf" give nullopt. The caller still has to check that the number of bytes suits a
// key or a signature.
std::optional<std::vector<unsigned char>> from_hex(const std::string& hex) {
  std::vector<unsigned char> out(hex.size() / 2);
  std::size_t len = 0;
  if (hex.size() % 2 != 0 ||
      sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0 ||
      len != out.size()) {
    return std::nullopt;
  }
  return out;
}

// Checks the shape only, not the signatures, for which callers use firmado_por. What it returns
// has a version of at least 1 and a textual "expires", which version_de and caducado read without
// checking again.
json parse_metadata(const std::string& bytes, std::string_view tipo) {
  // With exceptions turned off, bad JSON comes back as a discarded value and gets the same error
  // as a wrong shape.
  json j = json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("signed") || !j["signed"].is_object() ||
      !j.contains("signatures") || !j["signatures"].is_array()) {
    throw ErrorTuf(std::string("metadatos ") + std::string(tipo) + " mal formados");
  }
  const json& s = j["signed"];
  // One key may serve several roles, so without this test a signed document of one type could pass
  // for another.
  if (s.value("_type", "") != tipo)
    throw ErrorTuf(std::string("metadatos de tipo inesperado (se esperaba ") + std::string(tipo) + ")");
  if (!s.contains("version") || !s["version"].is_number_integer() || s["version"].get<std::int64_t>() < 1 ||
      !s.contains("expires") || !s["expires"].is_string()) {
    throw ErrorTuf(std::string("metadatos ") + std::string(tipo) + " sin versión o caducidad válidas");
  }
  return j;
}

std::int64_t version_de(const json& metadata) { return metadata["signed"]["version"].get<std::int64_t>(); }

// A date that cannot be parsed counts as expired, and so does the exact instant of expiry.
bool caducado(const json& metadata, core::Instant referencia) {
  const auto expira = core::Instant::parse_iso(metadata["signed"]["expires"].get<std::string>());
  return !expira || referencia >= *expira;
}

// The length and hashes that a "meta" or "targets" entry requires of a file.
void comprobar_longitud_y_hashes(const json& info, std::string_view bytes, bool hashes_obligatorios,
                                 const std::string& que) {
  // With hashes_obligatorios false a missing length or hash list is accepted, but one that is
  // present must still match.
  if (info.contains("length")) {
    if (!info["length"].is_number_unsigned() || info["length"].get<std::uint64_t>() != bytes.size())
      throw ErrorTuf(que + ": la longitud no coincide con la firmada");
  } else if (hashes_obligatorios) {
    throw ErrorTuf(que + ": sin longitud firmada");
  }
  if (!info.contains("hashes")) {
    if (hashes_obligatorios) throw ErrorTuf(que + ": sin hashes firmados");
    return;
  }
  // Unknown algorithms are skipped but do not count: a list with "md5" and "sha256" is decided by
  // the sha256 alone, and one with only "md5" is refused.
  int comprobados = 0;
  for (const auto& [algoritmo, valor] : info["hashes"].items()) {
    std::string calculado;
    if (algoritmo == "sha256") {
      calculado = sha256_hex(bytes);
    } else if (algoritmo == "sha512") {
      calculado = sha512_hex(bytes);
    } else {
      continue;
    }
    if (!valor.is_string() || valor.get<std::string>() != calculado)
      throw ErrorTuf(que + ": el hash " + algoritmo + " no coincide con el firmado");
    ++comprobados;
  }
  if (comprobados == 0) throw ErrorTuf(que + ": ningún hash firmado de un algoritmo conocido");
}

// Used as the download limit, so that a response longer than the signed length is cut off before
// it is hashed. A length of the wrong type falls back to defecto here and is refused later by
// comprobar_longitud_y_hashes.
std::uint64_t longitud_maxima(const json& info, std::uint64_t defecto) {
  return info.contains("length") && info["length"].is_number_unsigned() ? info["length"].get<std::uint64_t>() : defecto;
}

// Binary mode keeps the bytes as signed and hashed. The error names only the file, not its folder.
std::string leer(const fs::path& ruta) {
  std::ifstream in(ruta, std::ios::binary);
  if (!in) throw ErrorTuf("no se puede leer " + ruta.filename().string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Written beside the final name and renamed over it.
void escribir_atomico(const fs::path& ruta, std::string_view bytes) {
  const fs::path tmp = ruta.string() + ".tmp";
  {
    // The block closes the stream before the rename. If the write fails, the exception leaves the
    // file under the final name as it was.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw ErrorTuf("no se puede escribir " + tmp.filename().string());
  }
  fs::rename(tmp, ruta);
}

// A name made of one plain path component (no folder, no "..").
bool nombre_plano(const std::string& nombre) {
  // The name is later joined to a folder and to a URL. A backslash separates folders on Windows,
  // and a NUL would cut the path short in C calls.
  return !nombre.empty() && nombre != "." && nombre != ".." && nombre.find('/') == std::string::npos &&
         nombre.find('\\') == std::string::npos && nombre.find('\0') == std::string::npos;
}

// Destination and byte budget of one transfer. escribir_cb writes to whichever pointer is set; the
// caller owns both and must keep them alive until curl_get returns.
struct Limite {
  std::string* memoria = nullptr;
  std::FILE* archivo = nullptr;
  std::uint64_t max = 0;
  std::uint64_t recibidos = 0;
  bool excedido = false;
};

// libcurl always passes 1 as the element size, so n is the number of bytes. Returning anything
// other than n makes the transfer fail.
std::size_t escribir_cb(char* datos, std::size_t, std::size_t n, void* usuario) {
  auto* l = static_cast<Limite*>(usuario);
  // The whole block is refused before any of it is stored: with a maximum of 10 and 8 bytes
  // received, a block of 3 aborts, while a block of 2 still fits.
  if (l->recibidos + n > l->max) {
    l->excedido = true;
    return 0;  // aborts the transfer
  }
  l->recibidos += n;
  if (l->memoria) l->memoria->append(datos, n);
  if (l->archivo && std::fwrite(datos, 1, n, l->archivo) != n) return 0;
  return n;
}

// One GET over libcurl; false on 404.
bool curl_get(const std::string& url, Limite& limite) {
  // A static local, so the global initialization runs once, on the first transfer, and a failure
  // is remembered for later calls.
  static const bool iniciado = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!iniciado) throw ErrorTuf("libcurl no se pudo iniciar");
  CURL* c = curl_easy_init();
  if (!c) throw ErrorTuf("libcurl no se pudo iniciar");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
  // Gives up when the speed stays under 1 byte per second for 60 seconds. There is no limit on the
  // total time, so a large download over a slow line can finish.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  // Stops libcurl from using signals for its timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, escribir_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &limite);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  // Tested before rc, because aborting from the callback also makes libcurl report an error, and
  // that one would hide the real cause.
  if (limite.excedido) throw ErrorTuf("respuesta del repositorio de actualizaciones demasiado grande");
  if (rc != CURLE_OK) throw ErrorTuf(std::string("descarga fallida: ") + curl_easy_strerror(rc));
  // The body of the 404 page has already gone to the destination in limite, so on false the caller
  // must ignore what it holds.
  if (status == 404) return false;
  if (status < 200 || status >= 300)
    throw ErrorTuf("el repositorio de actualizaciones respondió " + std::to_string(status));
  return true;
}

// The file has exactly the signed length and every signed hash of a known
// algorithm (at least one), hashed in blocks, never held whole in memory.
bool archivo_coincide(const json& info, const fs::path& ruta) {
  if (!info.contains("length") || !info["length"].is_number_unsigned() || !info.contains("hashes") ||
      !info["hashes"].is_object()) {
    return false;
  }
  std::error_code ec;
  // Comparing the size first avoids hashing a file that cannot match. On failure file_size returns
  // the largest value and sets ec, so both are tested.
  if (fs::file_size(ruta, ec) != info["length"].get<std::uint64_t>() || ec) return false;
  int comprobados = 0;
  for (const auto& [algoritmo, valor] : info["hashes"].items()) {
    // The file is read again from the start for each known algorithm.
    const EVP_MD* md = algoritmo == "sha256" ? EVP_sha256() : algoritmo == "sha512" ? EVP_sha512() : nullptr;
    if (!md) continue;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    std::ifstream in(ruta, std::ios::binary);
    std::vector<char> bloque(1 << 20);
    while (in) {
      in.read(bloque.data(), static_cast<std::streamsize>(bloque.size()));
      // The last read usually comes up short and puts the stream in a failed state, so gcount
      // decides what to hash: 2.5 MiB arrives as two blocks of 1 MiB and one of half that.
      if (in.gcount() > 0) EVP_DigestUpdate(ctx, bloque.data(), static_cast<std::size_t>(in.gcount()));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    // Two digits for each byte plus the closing NUL that sodium_bin2hex writes.
    std::array<char, 2 * EVP_MAX_MD_SIZE + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), out.data(), len);
    if (in.bad() || !valor.is_string() || valor.get<std::string>() != std::string(hex.data())) return false;
    ++comprobados;
  }
  return comprobados > 0;
}

std::optional<fs::path> ruta_file(const std::string& url) {
  constexpr std::string_view kFile = "file://";
  if (!url.starts_with(kFile)) return std::nullopt;
  return fs::path(url.substr(kFile.size()));
}

}  // namespace

std::string canonical_json(const json& value) {
  std::string out;
  canon(value, out);
  return out;
}

std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }
std::string sha512_hex(std::string_view data) { return digest_hex(EVP_sha512(), data); }

// nullopt means that the repository does not have the file, be it a missing local file or a 404;
// other failures throw. The root rotation depends on this difference to know where to stop.
std::optional<std::string> descargar(const std::string& url, std::uint64_t max_bytes) {
  if (const auto ruta = ruta_file(url)) {
    std::error_code ec;
    if (!fs::is_regular_file(*ruta, ec)) return std::nullopt;
    if (fs::file_size(*ruta) > max_bytes)
      throw ErrorTuf("respuesta del repositorio de actualizaciones demasiado grande");
    return leer(*ruta);
  }
  std::string cuerpo;
  Limite limite{.memoria = &cuerpo, .max = max_bytes};
  if (!curl_get(url, limite)) return std::nullopt;
  return cuerpo;
}

// A transfer that fails or ends in 404 leaves destino on disk, perhaps with part of the content.
// descargar_target therefore passes a ".part" name and renames it after checking.
bool descargar_a_archivo(const std::string& url, std::uint64_t max_bytes, const fs::path& destino) {
  if (const auto ruta = ruta_file(url)) {
    std::error_code ec;
    if (!fs::is_regular_file(*ruta, ec)) return false;
    if (fs::file_size(*ruta) > max_bytes)
      throw ErrorTuf("respuesta del repositorio de actualizaciones demasiado grande");
    fs::copy_file(*ruta, destino, fs::copy_options::overwrite_existing);
    return true;
  }
  std::FILE* f = std::fopen(destino.c_str(), "wb");
  if (!f) throw ErrorTuf("no se puede crear " + destino.filename().string());
  Limite limite{.archivo = f, .max = max_bytes};
  bool encontrado = false;
  try {
    encontrado = curl_get(url, limite);
  } catch (...) {
    std::fclose(f);
    throw;
  }
  // fclose writes out the last buffered bytes, so a full disk may only show up here.
  if (std::fclose(f) != 0) throw ErrorTuf("no se puede escribir " + destino.filename().string());
  return encontrado;
}

// True when at least "threshold" different keys of the role have signed. root_signed is the
// "signed" part of a root, and metadata must have passed parse_metadata. Malformed entries,
// unknown keys and wrong signatures are skipped and do not make the check fail, so a document may
// carry signatures that this client does not know.
bool firmado_por(const json& metadata, const json& root_signed, std::string_view role) {
  const auto roles = root_signed.find("roles");
  const auto claves = root_signed.find("keys");
  if (roles == root_signed.end() || claves == root_signed.end() || !roles->is_object() || !claves->is_object())
    return false;
  const auto r = roles->find(std::string(role));
  if (r == roles->end() || !r->is_object() || !r->contains("keyids") || !(*r)["keyids"].is_array() ||
      !r->contains("threshold") || !(*r)["threshold"].is_number_integer()) {
    return false;
  }
  const std::int64_t umbral = (*r)["threshold"].get<std::int64_t>();
  // A threshold of 0 would accept a document with no signatures at all.
  if (umbral < 1) return false;
  std::set<std::string> permitidas;
  for (const auto& k : (*r)["keyids"])
    if (k.is_string()) permitidas.insert(k.get<std::string>());

  // The message is rebuilt from the parsed JSON, so spacing and key order in the downloaded file
  // do not affect the signature. It throws if "signed" holds a decimal number.
  const std::string mensaje = canonical_json(metadata["signed"]);
  std::set<std::string> validas;
  for (const auto& firma : metadata["signatures"]) {
    if (!firma.is_object() || !firma.contains("keyid") || !firma["keyid"].is_string() || !firma.contains("sig") ||
        !firma["sig"].is_string()) {
      continue;
    }
    const std::string keyid = firma["keyid"].get<std::string>();
    // Keys are counted, not signatures: two signatures by the same key against a threshold of 2
    // count as 1 and fail.
    if (!permitidas.contains(keyid) || validas.contains(keyid)) continue;
    const auto clave = claves->find(keyid);
    if (clave == claves->end() || !clave->is_object()) continue;
    if (clave->value("keytype", "") != "ed25519" || clave->value("scheme", "") != "ed25519") continue;
    const auto keyval = clave->find("keyval");
    if (keyval == clave->end() || !keyval->is_object() || !keyval->contains("public") ||
        !(*keyval)["public"].is_string()) {
      continue;
    }
    const auto publica = from_hex((*keyval)["public"].get<std::string>());
    const auto sig = from_hex(firma["sig"].get<std::string>());
    // libsodium reads a fixed number of bytes from both pointers, so the sizes have to be right
    // before the call.
    if (!publica || publica->size() != crypto_sign_PUBLICKEYBYTES || !sig || sig->size() != crypto_sign_BYTES) continue;
    if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(mensaje.data()), mensaje.size(),
                                    publica->data()) == 0) {
      validas.insert(keyid);
    }
  }
  return static_cast<std::int64_t>(validas.size()) >= umbral;
}

Cliente::Cliente(OpcionesCliente opciones) : opciones_(std::move(opciones)) {
  // sodium_init returns 1 when it had already run, so only a negative value is a failure.
  if (sodium_init() < 0) throw ErrorTuf("libsodium no se pudo iniciar");
  root_ = parse_metadata(leer(opciones_.carpeta_metadata / "root.json"), "root");
  // Expiry is not tested here: an expired stored root can still lead to a newer one, so
  // actualizar_root looks at the date after following the rotation.
  if (!firmado_por(root_, root_["signed"], "root")) throw ErrorTuf("root.json de confianza sin firmas suficientes");
}

void Cliente::refrescar() {
  // One instant serves the whole refresh, so the four documents are judged by the same time
  // however long the downloads take.
  referencia_ = core::Instant::now();
  actualizar_root();
  actualizar_timestamp();
  actualizar_snapshot();
  actualizar_targets();
}

// An empty object until a refresh has succeeded, so callers find no targets rather than an error.
// The reference points into targets_ and does not survive the next refresh.
const json& Cliente::targets() const {
  static const json vacio = json::object();
  if (!targets_.is_object() || !targets_.contains("signed")) return vacio;
  const json& s = targets_["signed"];
  return s.contains("targets") && s["targets"].is_object() ? s["targets"] : vacio;
}

// Receives the downloaded bytes, not a new dump of the JSON, so the stored file is what the
// repository published.
void Cliente::guardar(const std::string& archivo, const std::string& bytes) const {
  escribir_atomico(opciones_.carpeta_metadata / archivo, bytes);
}

std::optional<json> Cliente::local_verificado(const std::string& archivo, std::string_view role) const {
  // A trusted local copy is kept only for the rollback checks; one that does
  // not verify under the current root is ignored.
  try {
    const fs::path ruta = opciones_.carpeta_metadata / archivo;
    if (!fs::exists(ruta)) return std::nullopt;
    // Its expiry is not looked at, because an expired copy still tells which version had been
    // reached.
    json j = parse_metadata(leer(ruta), role);
    if (!firmado_por(j, root_["signed"], role)) return std::nullopt;
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Cliente::actualizar_root() {
  // A copy and not a reference, because root_ is replaced in the loop and the old roles are
  // compared afterwards.
  const json anterior = root_["signed"]["roles"];
  for (int i = 0; i < kMaxRotaciones; ++i) {
    // Roots are taken one version at a time: holding version 4, it asks for 5.root.json, then for
    // 6.root.json, until one is absent. When the loop reaches its limit, the remaining roots are
    // left for the next refresh.
    const std::int64_t siguiente = version_de(root_) + 1;
    const auto bytes = opciones_.descargar(opciones_.url_metadata + std::to_string(siguiente) + ".root.json", kMaxRoot);
    if (!bytes) break;
    json nuevo = parse_metadata(*bytes, "root");
    // The previous root's keys approve the change, and the check against the new root's own keys
    // shows that their holders can sign.
    if (!firmado_por(nuevo, root_["signed"], "root"))
      throw ErrorTuf("root " + std::to_string(siguiente) + " sin firmas suficientes de la root anterior");
    if (!firmado_por(nuevo, nuevo["signed"], "root"))
      throw ErrorTuf("root " + std::to_string(siguiente) + " sin firmas suficientes de sus propias claves");
    if (version_de(nuevo) != siguiente)
      throw ErrorTuf("root con versión " + std::to_string(version_de(nuevo)) + " donde se esperaba " +
                     std::to_string(siguiente));
    root_ = std::move(nuevo);
    // Stored at each step, so a rotation interrupted later continues from the last accepted root.
    guardar("root.json", *bytes);
  }
  // Only the final root needs to be in date; an intermediate one may have expired and still links
  // the old keys to the new.
  if (caducado(root_, referencia_)) throw ErrorTuf("la root de confianza ha caducado");
  // New timestamp or snapshot keys: the old copies can no longer be trusted
  // for the rollback checks (they might have been signed by lost keys).
  const json& roles = root_["signed"]["roles"];
  // A change in either role removes both files. The whole role is compared, so a new threshold
  // counts as a change just like a new key.
  for (const char* role : {"timestamp", "snapshot"}) {
    if (!anterior.contains(role) || !roles.contains(role) || anterior[role] != roles[role]) {
      std::error_code ec;
      fs::remove(opciones_.carpeta_metadata / "timestamp.json", ec);
      fs::remove(opciones_.carpeta_metadata / "snapshot.json", ec);
    }
  }
}

// The timestamp has a fixed name and nothing else announces its version, so its age can only be
// judged against the stored copy and its own expiry date.
void Cliente::actualizar_timestamp() {
  const auto bytes = opciones_.descargar(opciones_.url_metadata + "timestamp.json", kMaxTimestamp);
  if (!bytes) throw ErrorTuf("el repositorio no publica timestamp.json");
  json nuevo = parse_metadata(*bytes, "timestamp");
  if (!firmado_por(nuevo, root_["signed"], "timestamp")) throw ErrorTuf("timestamp sin firmas suficientes");
  const json* meta = nuevo["signed"].contains("meta") ? &nuevo["signed"]["meta"] : nullptr;
  if (!meta || !meta->contains("snapshot.json") || !(*meta)["snapshot.json"].contains("version") ||
      !(*meta)["snapshot.json"]["version"].is_number_integer()) {
    throw ErrorTuf("timestamp sin versión de snapshot");
  }
  bool sin_cambios = false;
  if (const auto local = local_verificado("timestamp.json", "timestamp")) {
    if (version_de(nuevo) < version_de(*local)) throw ErrorTuf("timestamp con versión anterior a la de confianza");
    const auto snap_local = (*local)["signed"]["meta"]["snapshot.json"].value("version", std::int64_t{0});
    // The snapshot version is compared separately, because a newer timestamp could still name an
    // older snapshot: going from snapshot 7 to 6 is refused, staying at 7 is not.
    if ((*meta)["snapshot.json"]["version"].get<std::int64_t>() < snap_local)
      throw ErrorTuf("timestamp que nombra un snapshot anterior al de confianza");
    if (version_de(nuevo) == version_de(*local)) {
      nuevo = *local;  // the same version: the trusted copy stays
      sin_cambios = true;
    }
  }
  // Applies to the kept copy as well, so a repository that stops renewing its timestamp is refused
  // once the date passes. It comes before the save, so an expired document is not stored.
  if (caducado(nuevo, referencia_)) throw ErrorTuf("el timestamp ha caducado");
  timestamp_ = std::move(nuevo);
  if (!sin_cambios) guardar("timestamp.json", *bytes);
}

void Cliente::actualizar_snapshot() {
  const json& info = timestamp_["signed"]["meta"]["snapshot.json"];
  const std::int64_t version = info["version"].get<std::int64_t>();
  const bool consistente = root_["signed"].value("consistent_snapshot", false);
  // With consistent snapshots, version 7 is requested as 7.snapshot.json. It is still stored as
  // snapshot.json, the name that the next refresh reads.
  const std::string archivo = consistente ? std::to_string(version) + ".snapshot.json" : "snapshot.json";
  const auto bytes = opciones_.descargar(opciones_.url_metadata + archivo, longitud_maxima(info, kMaxMetadata));
  if (!bytes) throw ErrorTuf("el repositorio no publica " + archivo);
  comprobar_longitud_y_hashes(info, *bytes, false, "snapshot");
  json nuevo = parse_metadata(*bytes, "snapshot");
  if (!firmado_por(nuevo, root_["signed"], "snapshot")) throw ErrorTuf("snapshot sin firmas suficientes");
  // The version must be exactly the one named by the timestamp; a higher one is refused too.
  if (version_de(nuevo) != version) throw ErrorTuf("snapshot con otra versión que la del timestamp");
  if (!nuevo["signed"].contains("meta") || !nuevo["signed"]["meta"].is_object())
    throw ErrorTuf("snapshot sin lista de metadatos");
  if (const auto local = local_verificado("snapshot.json", "snapshot")) {
    const json meta_local = (*local)["signed"].value("meta", json::object());
    // Files listed before may not disappear or go back: with targets.json at 3 in the stored
    // snapshot, the new one must list it at 3 or more. New names are accepted.
    for (const auto& [nombre, anterior] : meta_local.items()) {
      const json& ahora = nuevo["signed"]["meta"];
      if (!ahora.contains(nombre)) throw ErrorTuf("snapshot sin " + nombre + ", que antes listaba");
      if (ahora[nombre].value("version", std::int64_t{0}) < anterior.value("version", std::int64_t{0}))
        throw ErrorTuf("snapshot con " + nombre + " anterior al de confianza");
    }
  }
  if (caducado(nuevo, referencia_)) throw ErrorTuf("el snapshot ha caducado");
  snapshot_ = std::move(nuevo);
  guardar("snapshot.json", *bytes);
}

// Has no comparison with a stored copy, because actualizar_snapshot has already refused a lower
// targets version and the version here must equal the one in the snapshot.
void Cliente::actualizar_targets() {
  const json& meta = snapshot_["signed"]["meta"];
  if (!meta.contains("targets.json") || !meta["targets.json"].contains("version") ||
      !meta["targets.json"]["version"].is_number_integer()) {
    throw ErrorTuf("snapshot sin versión de targets");
  }
  const json& info = meta["targets.json"];
  const std::int64_t version = info["version"].get<std::int64_t>();
  const bool consistente = root_["signed"].value("consistent_snapshot", false);
  const std::string archivo = consistente ? std::to_string(version) + ".targets.json" : "targets.json";
  const auto bytes = opciones_.descargar(opciones_.url_metadata + archivo, longitud_maxima(info, kMaxMetadata));
  if (!bytes) throw ErrorTuf("el repositorio no publica " + archivo);
  comprobar_longitud_y_hashes(info, *bytes, false, "targets");
  json nuevo = parse_metadata(*bytes, "targets");
  if (!firmado_por(nuevo, root_["signed"], "targets")) throw ErrorTuf("targets sin firmas suficientes");
  if (version_de(nuevo) != version) throw ErrorTuf("targets con otra versión que la del snapshot");
  if (caducado(nuevo, referencia_)) throw ErrorTuf("los targets han caducado");
  targets_ = std::move(nuevo);
  // Kept under its plain name for comprobar_target_local, which reads it at a later time.
  guardar("targets.json", *bytes);
}

// Needs an earlier refrescar, since without one targets() is empty and the name is refused.
// Returns the final path, which is only written once the content has been verified.
fs::path Cliente::descargar_target(const std::string& nombre, const fs::path& carpeta) const {
  const json& lista = targets();
  if (!nombre_plano(nombre) || !lista.contains(nombre)) throw ErrorTuf("target no firmado: " + nombre);
  const json& info = lista[nombre];
  if (!info.contains("length") || !info["length"].is_number_unsigned() || !info.contains("hashes") ||
      !info["hashes"].is_object() || info["hashes"].empty()) {
    throw ErrorTuf("target sin longitud o hashes firmados: " + nombre);
  }
  std::string remoto = nombre;
  if (root_["signed"].value("consistent_snapshot", false)) {
    // Consistent snapshots name each target file after one of its hashes.
    const auto primero = info["hashes"].begin();
    if (!primero->is_string()) throw ErrorTuf("hash firmado no textual: " + nombre);
    remoto = primero->get<std::string>() + "." + nombre;
  }
  const fs::path destino = carpeta / nombre;
  const fs::path tmp = carpeta / (nombre + ".part");
  // The signed length is the download limit, which stops a longer file; a shorter one is caught by
  // archivo_coincide.
  if (!opciones_.descargar_archivo(opciones_.url_targets + remoto, info["length"].get<std::uint64_t>(), tmp))
    throw ErrorTuf("el repositorio no publica el target " + nombre);
  if (!archivo_coincide(info, tmp)) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw ErrorTuf("el target " + nombre + " no coincide con su longitud o sus hashes firmados");
  }
  // Both names are in the same folder, so the rename replaces an earlier file of that name in one
  // step.
  fs::rename(tmp, destino);
  return destino;
}

// Reads the stored documents from disk and verifies their signatures again, so a changed
// targets.json does not pass. Expiry is not checked, so a file that was staged in time can still
// be confirmed after the metadata's date.
void comprobar_target_local(const fs::path& carpeta_metadata, const std::string& nombre, const fs::path& archivo) {
  if (sodium_init() < 0) throw ErrorTuf("libsodium no se pudo iniciar");
  const json root = parse_metadata(leer(carpeta_metadata / "root.json"), "root");
  if (!firmado_por(root, root["signed"], "root")) throw ErrorTuf("root.json de confianza sin firmas suficientes");
  const json targets = parse_metadata(leer(carpeta_metadata / "targets.json"), "targets");
  if (!firmado_por(targets, root["signed"], "targets")) throw ErrorTuf("targets de confianza sin firmas suficientes");
  // The two branches differ in kind, so the result is a temporary copy, which this reference keeps
  // alive until the function ends.
  const json& lista = targets["signed"].contains("targets") ? targets["signed"]["targets"] : json::object();
  if (!nombre_plano(nombre) || !lista.is_object() || !lista.contains(nombre))
    throw ErrorTuf("target no firmado: " + nombre);
  if (!archivo_coincide(lista[nombre], archivo))
    throw ErrorTuf("el target " + nombre + " no coincide con su longitud o sus hashes firmados");
}

}  // namespace vel::desktop::tuf
