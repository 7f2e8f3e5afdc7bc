/*
 * Turns requested file names into names that can be stored, and hands out the storage that keeps
 * them. save() cleans the name, shortens it or looks for a free one, and then lets the backend's
 * write() decide whether it was really free, trying random variants when it was not. Backends are
 * made by factories registered under a name. default_storage() keeps one instance and replaces it
 * when the settings that configure it change.
 */
#include "vel_core/storage/storage.h"

#include <mutex>

#include "vel_core/auth/password.h"
#include "vel_core/named_factories.h"
#include "vel_core/storage/filesystem.h"
#include "vel_core/text.h"

namespace vel::core::storage {

namespace {

constexpr int kMaxNameAttempts = 100;

// Built at the first call, whichever static initializer makes it, and never deleted, so it stays
// usable while other statics are destroyed.
NamedFactories<std::shared_ptr<Storage>>& registry() {
  static auto* r = new NamedFactories<std::shared_ptr<Storage>>(
      "Almacenamiento de ficheros", {{"filesystem", [](const Settings& s) -> std::shared_ptr<Storage> {
                                        return std::make_shared<FileSystemStorage>(s.str("MEDIA_ROOT"),
                                                                                   s.str("MEDIA_URL", "/media/"));
                                      }}});
  return *r;
}

// "C:" and "C:foto.jpg" both count, since only the first two characters are looked at; "1:" does
// not.
bool is_drive(std::string_view segment) {
  return segment.size() >= 2 && segment[1] == ':' &&
         ((segment[0] >= 'A' && segment[0] <= 'Z') || (segment[0] >= 'a' && segment[0] <= 'z'));
}

struct Parts {
  std::string dir;   // "fotos/2026/" or ""
  std::string stem;  // "foto"
  std::string ext;   // ".jpg" or ""
};

// dir + stem + ext always gives the name back. "fotos/a.tar.gz" splits into "fotos/", "a.tar" and
// ".gz"; ".perfil" is all stem, because a dot at the start of the file name begins no extension.
Parts split(std::string_view name) {
  Parts p;
  const auto slash = name.rfind('/');
  p.dir = slash == std::string_view::npos ? std::string() : std::string(name.substr(0, slash + 1));
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    p.stem = std::string(base);
  } else {
    p.stem = std::string(base.substr(0, dot));
    p.ext = std::string(base.substr(dot));
  }
  return p;
}

// `p` joined again with `suffix` after the stem, the stem shortened so that
// the whole fits max_length.
std::string joined(const Parts& p, std::optional<std::size_t> max_length, const std::string& suffix = {}) {
  std::string name = p.dir + p.stem + suffix + p.ext;
  if (!max_length) return name;
  const std::size_t length = text::length(name);
  if (length <= *max_length) return name;
  // Only the stem pays for the excess. "fotos/foto.jpg" with "_Xk3p9Qz" has 22 characters; for a
  // limit of 20 the stem loses 2, giving "fotos/fo_Xk3p9Qz.jpg".
  const std::size_t excess = length - *max_length;
  const std::size_t stem_length = text::length(p.stem);
  // With >= at least one character of the stem is left.
  if (excess >= stem_length)
    throw SuspiciousFileOperation("El nombre del fichero '" + p.dir + p.stem + p.ext + "' no cabe en " +
                                  std::to_string(*max_length) + " caracteres.");
  return p.dir + text::cut(p.stem, stem_length - excess) + suffix + p.ext;
}

// The name with "_" and seven random letters and digits before its extension.
std::string variant(std::string_view name, std::optional<std::size_t> max_length) {
  return joined(split(name), max_length, "_" + auth::random_alphanumeric(7));
}

}  // namespace

std::string clean_name(std::string_view name) {
  std::string text(name);
  if (text.find('\0') != std::string::npos) throw SuspiciousFileOperation("Nombre de fichero no válido.");
  // Done before any path check, so "..\x" meets the same tests as "../x".
  for (char& c : text)
    if (c == '\\') c = '/';
  // Must be tested on the whole text: the loop skips empty segments and would turn "/etc" into
  // "etc".
  if (text.starts_with('/')) throw SuspiciousFileOperation("Ruta absoluta no permitida: '" + text + "'");
  std::string clean;
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view segment = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    // Refused even where the path would stay inside, as in "a/../b".
    if (segment == "..") throw SuspiciousFileOperation("La ruta '" + text + "' sale de la carpeta de ficheros.");
    // A skipped "." leaves `first` set, so "./C:/x" is refused too.
    if (first && is_drive(segment)) throw SuspiciousFileOperation("Ruta absoluta no permitida: '" + text + "'");
    first = false;
    if (!clean.empty()) clean += '/';
    clean += segment;
  }
  if (clean.empty()) throw SuspiciousFileOperation("Nombre de fichero vacío.");
  return clean;
}

std::string Storage::available_name(std::string_view name, std::optional<std::size_t> max_length) const {
  std::string candidate = joined(split(name), max_length);
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    if (!exists(candidate)) return candidate;
    // Made from the original name each time, so suffixes do not pile up.
    candidate = variant(name, max_length);
  }
  throw StorageError("No se encontró un nombre libre para '" + std::string(name) + "'.");
}

std::string Storage::save(std::string_view name, std::string_view bytes, std::string_view content_type,
                          std::optional<std::size_t> max_length) {
  const std::string clean = clean_name(name);
  std::string target = overwrite() ? joined(split(clean), max_length) : available_name(clean, max_length);
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    if (write(target, bytes, content_type, !overwrite())) return target;
    target = variant(clean, max_length);  // taken after all: another random name
  }
  throw StorageError("No se encontró un nombre libre para '" + clean + "'.");
}

void register_storage(std::string name, StorageFactory factory) { registry().add(std::move(name), std::move(factory)); }

std::shared_ptr<Storage> storage_from_settings(const Settings& settings) {
  return registry().create(settings.str("DEFAULT_FILE_STORAGE", "filesystem"), settings);
}

std::shared_ptr<Storage> default_storage() {
  // Tests replace the settings; a change of the values that configure the
  // storage gives a new one, while every caller under the same settings
  // shares one instance (and its lazily built clients).
  static std::mutex mutex;
  static std::string built_for;
  static std::shared_ptr<Storage> current;
  const Settings& s = settings();
  // A setting that configures a storage has to be in this array, or a change to it keeps returning
  // the old instance.
  const std::string key =
      nlohmann::json::array({s.get("DEFAULT_FILE_STORAGE"), s.get("MEDIA_ROOT"), s.get("MEDIA_URL"), s.get("S3")})
          .dump();
  // Held while building, so two threads cannot each make an instance.
  std::lock_guard lock(mutex);
  if (!current || key != built_for) {
    // If this throws, `current` and `built_for` keep their old values and the next call tries
    // again.
    current = storage_from_settings(s);
    built_for = key;
  }
  return current;
}

}  // namespace vel::core::storage
