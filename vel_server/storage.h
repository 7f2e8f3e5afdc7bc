#pragma once
// The storage of uploaded files when the cloud has S3-compatible object
// storage (DEFAULT_FILE_STORAGE "vel_server.storage.MinioMediaStorage").
//
// The server reads and writes objects through the internal endpoint
// (VEL_S3_ENDPOINT), which only it can reach; browsers and desktops get
// addresses signed for the public endpoint (VEL_S3_PUBLIC_ENDPOINT), so they
// move bytes straight to and from the store without credentials. Without a
// public endpoint the addresses are signed for the internal one. Signing
// never touches the network.
#include <memory>
#include <mutex>
#include <optional>

#include "vel_core/s3/storage.h"

namespace vel::server::storage {

inline constexpr std::string_view kNombre = "vel_server.storage.MinioMediaStorage";

struct ConfigMinio {
  core::s3::StorageConfig s3;
  // The public endpoint; when absent the environment variable
  // VEL_S3_PUBLIC_ENDPOINT is read the first time an address is signed.
  // '' means the internal endpoint.
  std::optional<std::string> public_endpoint;
};

class MinioMediaStorage : public core::s3::S3Storage {
 public:
  explicit MinioMediaStorage(ConfigMinio config);

  // A signed download address (GET unless another method is given), valid
  // for `expires` (3600 s by default), with the extra query parameters.
  std::string url(std::string_view name, const core::storage::Params& params,
                  std::optional<std::chrono::seconds> expires, std::string_view method = "GET") const override;
  std::string url(std::string_view name) const override { return url(name, {}, std::nullopt, "GET"); }

  // A signed upload (PUT) address valid for `expires` (3600 s by default);
  // with a content type, the upload must send exactly that Content-Type.
  std::string url_subida(std::string_view name, std::optional<std::chrono::seconds> expires = {},
                         std::string_view content_type = {}) const;
  std::string signed_upload_url(std::string_view name, std::optional<std::chrono::seconds> expires = {},
                                std::string_view content_type = {}) const override {
    return url_subida(name, expires, content_type);
  }

 private:
  // The client of the public endpoint, built at the first signature; none
  // when no public endpoint is configured.
  const core::s3::Client* cliente_publico() const;

  std::optional<std::string> public_endpoint_;
  mutable std::mutex mutex_;
  mutable bool resuelto_ = false;
  mutable std::unique_ptr<core::s3::Client> publico_;
};

// The configuration of the "S3" block of the settings.
ConfigMinio config_desde_settings(const core::Settings& settings);

// Registers MinioMediaStorage as a DEFAULT_FILE_STORAGE backend (idempotent).
void registrar();

}  // namespace vel::server::storage
