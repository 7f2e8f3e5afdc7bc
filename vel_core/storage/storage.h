#pragma once
// File storage of uploaded files: the records keep a name relative to the
// storage root ("ordenes/fotos/2026/03/foto.jpg"); the bytes live in the
// deployment's storage (the MEDIA_ROOT folder, or object storage in the
// cloud).
//
//   auto st = storage::default_storage();
//   std::string name = st->save("ordenes/fotos/2026/03/foto.jpg", bytes, "image/jpeg");
//   std::string bytes = st->open(name);
//   std::string address = st->url(name);
//
// Every name is cleaned first (clean_name): backslashes become slashes,
// empty and "." segments go, and ".." segments, absolute paths, drive
// letters and NUL are refused with SuspiciousFileOperation, so a name can
// never reach outside the storage root.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vel_core/settings.h"

namespace vel::core::storage {

using Params = std::vector<std::pair<std::string, std::string>>;

// A name that would leave the storage root or cannot name a file.
class SuspiciousFileOperation : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A failure of the storage itself (a folder that cannot be written, ...).
class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FileNotFound : public StorageError {
 public:
  using StorageError::StorageError;
};

// The name in its clean form: "fotos\\a.jpg" and "./fotos//a.jpg" give
// "fotos/a.jpg". SuspiciousFileOperation for an empty name or one with "..",
// a leading "/", a drive letter ("C:") or NUL.
std::string clean_name(std::string_view name);

class Storage {
 public:
  virtual ~Storage() = default;

  // Stores the bytes under the cleaned name and returns the name stored.
  // When the storage does not overwrite (the default) and the name is taken,
  // a new one is made by adding "_" and seven random letters and digits
  // before the extension ("a.jpg" -> "a_Xk3p9Qz.jpg"). With `max_length`
  // (code points) a longer name is shortened in its stem; SuspiciousFileOperation
  // when even that cannot fit.
  std::string save(std::string_view name, std::string_view bytes, std::string_view content_type = {},
                   std::optional<std::size_t> max_length = std::nullopt);

  // The stored bytes; FileNotFound when there is no such file.
  virtual std::string open(std::string_view name) const = 0;
  // Removes the file; a missing file is no error.
  virtual void remove(std::string_view name) = 0;
  virtual bool exists(std::string_view name) const = 0;
  // Size in bytes; FileNotFound when there is no such file.
  virtual std::uint64_t size(std::string_view name) const = 0;
  // The address at which a browser gets the file.
  virtual std::string url(std::string_view name) const = 0;

  // The name itself when it is free (and fits), else a free variant of it.
  std::string available_name(std::string_view name, std::optional<std::size_t> max_length = std::nullopt) const;

 protected:
  // Whether save() may replace an existing file.
  virtual bool overwrite() const { return false; }
  // Writes the bytes under the (clean) name. With `exclusive`, a storage
  // that can create files atomically returns false when the name was taken
  // in the meantime, and save() picks another one.
  virtual bool write(const std::string& name, std::string_view bytes, std::string_view content_type,
                     bool exclusive) = 0;
};

// A storage whose addresses are signed and expire (object storage): download
// addresses and upload addresses that let a client move bytes directly to
// and from the store without credentials. A plain folder storage is not
// one; code that needs signed uploads asks with dynamic_cast.
class SigningStorage : public Storage {
 public:
  using Storage::url;
  // A signed address for `method` (GET unless given) valid for `expires`
  // (the storage's default when absent), carrying the extra query parameters.
  virtual std::string url(std::string_view name, const Params& params, std::optional<std::chrono::seconds> expires,
                          std::string_view method = "GET") const = 0;
  // A signed upload (PUT) address; with a content type, the upload must send
  // exactly that Content-Type.
  virtual std::string signed_upload_url(std::string_view name, std::optional<std::chrono::seconds> expires = {},
                                        std::string_view content_type = {}) const = 0;
};

// Storage backends by the name DEFAULT_FILE_STORAGE gives. "filesystem" (the
// MEDIA_ROOT folder) is built in; packages register theirs at start.
using StorageFactory = std::function<std::shared_ptr<Storage>(const Settings&)>;
void register_storage(std::string name, StorageFactory factory);

// A new storage as the settings configure it (DEFAULT_FILE_STORAGE,
// "filesystem" when absent). ImproperlyConfigured for an unknown name.
std::shared_ptr<Storage> storage_from_settings(const Settings& settings);

// The storage of the installed settings, built once and shared by every
// thread while the settings that configure it stay the same.
std::shared_ptr<Storage> default_storage();

}  // namespace vel::core::storage
