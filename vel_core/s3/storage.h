#pragma once
// The storage of uploaded files in an S3 bucket (object storage): names are
// object keys, every read and write goes to the configured endpoint, and the
// addresses given to browsers are presigned GET addresses that expire.
#include <chrono>

#include "vel_core/s3/client.h"
#include "vel_core/storage/storage.h"

namespace vel::core::s3 {

struct StorageConfig {
  Config client;
  std::string bucket;
  // When false (the default) a name that exists gets a new unique one.
  bool file_overwrite = false;
  // Validity of the addresses given without an explicit expiry.
  std::chrono::seconds querystring_expire{3600};
};

class S3Storage : public storage::SigningStorage {
 public:
  // std::invalid_argument for a malformed endpoint or an empty bucket.
  explicit S3Storage(StorageConfig config);

  std::string open(std::string_view name) const override;
  void remove(std::string_view name) override;
  bool exists(std::string_view name) const override;
  std::uint64_t size(std::string_view name) const override;

  // A presigned GET address valid for querystring_expire.
  std::string url(std::string_view name) const override;
  std::string url(std::string_view name, const storage::Params& params, std::optional<std::chrono::seconds> expires,
                  std::string_view method = "GET") const override;
  std::string signed_upload_url(std::string_view name, std::optional<std::chrono::seconds> expires = {},
                                std::string_view content_type = {}) const override;

  const StorageConfig& config() const noexcept { return config_; }
  const Client& client() const noexcept { return client_; }

 protected:
  bool overwrite() const override { return config_.file_overwrite; }
  // The content type given, else the one of the name's extension.
  bool write(const std::string& name, std::string_view bytes, std::string_view content_type, bool exclusive) override;

  // Presigning against any client of the same bucket (the public endpoint's
  // in the media storage of the cloud).
  std::string presign_with(const Client& client, std::string_view name, std::string method,
                           const storage::Params& params, std::optional<std::chrono::seconds> expires,
                           std::string_view content_type) const;

 private:
  StorageConfig config_;
  Client client_;
};

}  // namespace vel::core::s3
