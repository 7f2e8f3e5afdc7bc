/*
 * Maps the file operations of the storage interface onto one S3 bucket. Reads, writes, deletions
 * and existence checks each become a client call, with the file name as the object key. A missing
 * object is reported to callers as storage::FileNotFound by open and size, while other client
 * errors pass through unchanged. The address methods all end in presign_with, which fills in the
 * bucket and the default validity.
 */
#include "vel_core/s3/storage.h"

#include "vel_core/staticfiles/files.h"

namespace vel::core::s3 {

// config_ is declared before client_ and so is built first; client_ must read config_.client,
// because the parameter has already been moved from.
S3Storage::S3Storage(StorageConfig config) : config_(std::move(config)), client_(config_.client) {
  if (config_.bucket.empty()) throw std::invalid_argument("S3: falta el nombre del bucket");
}

std::string S3Storage::open(std::string_view name) const {
  try {
    return client_.get_object(config_.bucket, storage::clean_name(name));
  } catch (const Error& e) {
    // The status alone decides, whatever S3 code the body names. The message shows the name as the
    // caller gave it, not the cleaned key.
    if (e.status() == 404) throw storage::FileNotFound("No existe el fichero '" + std::string(name) + "'.");
    throw;
  }
}

void S3Storage::remove(std::string_view name) { client_.delete_object(config_.bucket, storage::clean_name(name)); }

bool S3Storage::exists(std::string_view name) const {
  return client_.head_object(config_.bucket, storage::clean_name(name)).has_value();
}

std::uint64_t S3Storage::size(std::string_view name) const {
  const auto info = client_.head_object(config_.bucket, storage::clean_name(name));
  if (!info) throw storage::FileNotFound("No existe el fichero '" + std::string(name) + "'.");
  return info->size;
}

bool S3Storage::write(const std::string& name, std::string_view bytes, std::string_view content_type, bool) {
  // The type is settled at upload because it is sent along with the object; the name's extension
  // counts only when the caller gives none.
  const std::string type =
      content_type.empty() ? staticfiles::content_type_for(std::filesystem::path(name)) : std::string(content_type);
  client_.put_object(config_.bucket, name, bytes, type);
  return true;
}

std::string S3Storage::presign_with(const Client& client, std::string_view name, std::string method,
                                    const storage::Params& params, std::optional<std::chrono::seconds> expires,
                                    std::string_view content_type) const {
  return client.presign({.method = std::move(method),
                         .bucket = config_.bucket,
                         .key = storage::clean_name(name),
                         .expires = expires.value_or(config_.querystring_expire),
                         .params = params,
                         .content_type = std::string(content_type)});
}

std::string S3Storage::url(std::string_view name) const { return url(name, {}, std::nullopt, "GET"); }

std::string S3Storage::url(std::string_view name, const storage::Params& params,
                           std::optional<std::chrono::seconds> expires, std::string_view method) const {
  return presign_with(client_, name, std::string(method), params, expires, {});
}

// With a content_type the upload must send that same Content-Type, as it becomes part of the
// signature.
std::string S3Storage::signed_upload_url(std::string_view name, std::optional<std::chrono::seconds> expires,
                                         std::string_view content_type) const {
  return presign_with(client_, name, "PUT", {}, expires, content_type);
}

}  // namespace vel::core::s3
