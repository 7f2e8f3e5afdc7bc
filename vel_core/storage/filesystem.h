#pragma once
// The storage of uploaded files in a folder on disk (MEDIA_ROOT): the
// desktop's, and the cloud's when no object storage is configured. Files are
// served under base_url (MEDIA_URL) by the media view.
//
// No name reaches outside the root: names are cleaned (storage.h), reads go
// through staticfiles::safe_join (so a symbolic link leading out of the root
// finds nothing) and writes refuse any symbolic link on the way to the file.
// A file is written to a uniquely named ".tmp" sibling first and then linked
// into place, so a reader never sees half a file and two uploads of one name
// never overwrite each other. An empty root holds nothing and refuses writes.
#include <filesystem>
#include <string>

#include "vel_core/storage/storage.h"

namespace vel::core::storage {

class FileSystemStorage : public Storage {
 public:
  explicit FileSystemStorage(std::filesystem::path root, std::string base_url = "/media/", bool overwrite = false);

  std::string open(std::string_view name) const override;
  void remove(std::string_view name) override;
  bool exists(std::string_view name) const override;
  std::uint64_t size(std::string_view name) const override;
  // base_url + the name, percent-encoded with "/" kept.
  std::string url(std::string_view name) const override;

  const std::filesystem::path& root() const noexcept { return root_; }

 protected:
  bool overwrite() const override { return overwrite_; }
  bool write(const std::string& name, std::string_view bytes, std::string_view content_type, bool exclusive) override;

 private:
  std::optional<std::filesystem::path> existing(std::string_view name) const;

  std::filesystem::path root_;
  std::string base_url_;
  bool overwrite_;
};

}  // namespace vel::core::storage
