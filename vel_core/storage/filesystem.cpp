/*
 * Stores uploaded files below one root folder, with the file system as the only shared state.
 * Reading calls resolve names through existing(), then treat a missing file differently: open and
 * size throw, remove does nothing and exists answers false. write fills a temporary file beside
 * the target and then gives it the final name, by hard link when a clash must be noticed and by
 * rename otherwise. A false result from write means the name was taken; other failures throw.
 */
#include "vel_core/storage/filesystem.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "vel_core/auth/password.h"
#include "vel_core/staticfiles/files.h"
#include "vel_core/text.h"

namespace vel::core::storage {

namespace fs = std::filesystem;

FileSystemStorage::FileSystemStorage(fs::path root, std::string base_url, bool overwrite)
    : root_(std::move(root)), base_url_(std::move(base_url)), overwrite_(overwrite) {
  // "/media" becomes "/media/" so url can simply append the name. An empty base stays empty and
  // gives bare names.
  if (!base_url_.empty() && !base_url_.ends_with('/')) base_url_ += '/';
}

std::optional<fs::path> FileSystemStorage::existing(std::string_view name) const {
  if (root_.empty()) return std::nullopt;
  return staticfiles::safe_join(root_, clean_name(name));
}

std::string FileSystemStorage::open(std::string_view name) const {
  const auto file = existing(name);
  if (!file) throw FileNotFound("No existe el fichero '" + std::string(name) + "'.");
  std::ifstream in(*file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // is_open tells a file that could not be opened from an empty one, which is valid and returns an
  // empty string.
  if (!in.is_open() || in.bad()) throw StorageError("No se pudo leer el fichero '" + std::string(name) + "'.");
  return bytes;
}

void FileSystemStorage::remove(std::string_view name) {
  const auto file = existing(name);
  if (!file) return;
  std::error_code ec;
  // A file that vanished since the lookup is not an error for fs::remove, so two removals of one
  // name both succeed.
  fs::remove(*file, ec);
  if (ec) throw StorageError("No se pudo borrar el fichero '" + std::string(name) + "': " + ec.message());
}

bool FileSystemStorage::exists(std::string_view name) const { return existing(name).has_value(); }

std::uint64_t FileSystemStorage::size(std::string_view name) const {
  const auto file = existing(name);
  std::error_code ec;
  const auto bytes = file ? fs::file_size(*file, ec) : 0;
  if (!file || ec) throw FileNotFound("No existe el fichero '" + std::string(name) + "'.");
  return bytes;
}

std::string FileSystemStorage::url(std::string_view name) const {
  return base_url_ + text::percent_encode(clean_name(name), "/");
}

// The name must arrive cleaned and relative, because joining an absolute path to the base would
// discard the base. The content type is ignored, as nothing here stores it.
bool FileSystemStorage::write(const std::string& name, std::string_view bytes, std::string_view, bool exclusive) {
  if (root_.empty()) throw StorageError("No hay carpeta de ficheros subidos (MEDIA_ROOT está vacío).");
  std::error_code ec;
  fs::create_directories(root_, ec);
  // This call overwrites any error from creating the root, so what counts is whether the folder
  // can be resolved now. The root itself may be a link; only links below it are refused.
  const fs::path base = fs::canonical(root_, ec);
  if (ec) throw StorageError("No se pudo abrir la carpeta de ficheros subidos: " + ec.message());

  // Folder by folder below the root: created when missing, refused when a
  // symbolic link or something other than a folder is in the way.
  const fs::path relative(name);
  fs::path folder = base;
  // Stops before the last component: "2024/05/a.pdf" visits "2024" and "2024/05", leaving folder
  // as the file's parent.
  for (auto it = relative.begin(); it != relative.end() && std::next(it) != relative.end(); ++it) {
    folder /= *it;
    const auto status = fs::symlink_status(folder, ec);
    if (status.type() == fs::file_type::not_found) {
      fs::create_directory(folder, ec);
      // A failed creation is accepted when a real folder is there by now, as when a parallel
      // upload made it first.
      if (ec && !fs::is_directory(fs::symlink_status(folder))) {
        throw StorageError("No se pudo crear la carpeta de '" + name + "': " + ec.message());
      }
      ec.clear();
      continue;
    }
    if (status.type() == fs::file_type::symlink)
      throw SuspiciousFileOperation("La ruta '" + name + "' pasa por un enlace simbólico.");
    if (status.type() != fs::file_type::directory)
      throw StorageError("No se pudo crear la carpeta de '" + name + "': hay un fichero en su lugar.");
  }

  const fs::path target = base / relative;
  // The temporary file shares the target's folder because hard links and renames work only within
  // one file system.
  const fs::path temporary = folder / ("." + target.filename().string() + "." + auth::random_alphanumeric(8) + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing brings buffered write errors out before the check, so a truncated file is not given
    // the final name.
    out.flush();
    if (!out) {
      out.close();
      fs::remove(temporary, ec);
      throw StorageError("No se pudo escribir el fichero '" + name + "'.");
    }
  }
  if (exclusive) {
    // A hard link never replaces an existing name, so a name taken since
    // available_name() looked is noticed here instead of overwritten.
    fs::create_hard_link(temporary, target, ec);
    // Kept apart because removing the temporary file below reuses ec.
    const std::error_code link_error = ec;
    const bool no_links = link_error == std::errc::operation_not_permitted ||
                          link_error == std::errc::operation_not_supported ||
                          link_error == std::errc::function_not_supported;
    if (!no_links) {
      // After a successful link both names point to the same data, so removing the temporary one
      // leaves the target complete.
      fs::remove(temporary, ec);
      if (link_error == std::errc::file_exists) return false;
      if (link_error) throw StorageError("No se pudo guardar el fichero '" + name + "': " + link_error.message());
      return true;
    }
    // A file system without hard links: the name is checked just before the
    // rename instead, which leaves only a short window for a clash.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
      fs::remove(temporary, ec);
      return false;
    }
  }
  // Rename would replace a link rather than follow it; this refuses the write and leaves the link
  // alone.
  if (fs::is_symlink(target, ec)) {
    fs::remove(temporary, ec);
    throw SuspiciousFileOperation("La ruta '" + name + "' es un enlace simbólico.");
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    // The message is copied first, since the clean-up overwrites ec.
    const std::string message = ec.message();
    fs::remove(temporary, ec);
    throw StorageError("No se pudo guardar el fichero '" + name + "': " + message);
  }
  return true;
}

}  // namespace vel::core::storage
