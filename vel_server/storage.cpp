/*
 * Signs addresses for stored objects with the public endpoint when there is one, else with the
 * inherited internal client. Both signing methods go through cliente_publico(), which settles the
 * choice once under a mutex and keeps it for the life of the object. config_desde_settings() feeds
 * the factory that registrar() installs.
 */
#include "vel_server/storage.h"

namespace vel::server::storage {

MinioMediaStorage::MinioMediaStorage(ConfigMinio config)
    : core::s3::S3Storage(std::move(config.s3)), public_endpoint_(std::move(config.public_endpoint)) {}

const core::s3::Client* MinioMediaStorage::cliente_publico() const {
  // Guards the first build against simultaneous signatures. The returned pointer stays good after
  // the lock is released, because publico_ is not replaced once resuelto_ is set.
  std::lock_guard lock(mutex_);
  if (!resuelto_) {
    const std::string endpoint =
        public_endpoint_ ? *public_endpoint_ : core::env_get(core::process_env(), "VEL_S3_PUBLIC_ENDPOINT", "");
    if (!endpoint.empty()) {
      // Copies the internal client's configuration, so keys and region stay the same and just the
      // endpoint differs.
      core::s3::Config c = config().client;
      c.endpoint = endpoint;
      publico_ = std::make_unique<core::s3::Client>(std::move(c));  // a malformed address throws, and is tried again
    }
    // Also set when no endpoint was found, so a later change of the environment variable goes
    // unnoticed.
    resuelto_ = true;
  }
  return publico_.get();
}

std::string MinioMediaStorage::url(std::string_view name, const core::storage::Params& params,
                                   std::optional<std::chrono::seconds> expires, std::string_view method) const {
  const core::s3::Client* publico = cliente_publico();
  return presign_with(publico ? *publico : client(), name, std::string(method), params, expires, {});
}

std::string MinioMediaStorage::url_subida(std::string_view name, std::optional<std::chrono::seconds> expires,
                                          std::string_view content_type) const {
  const core::s3::Client* publico = cliente_publico();
  return presign_with(publico ? *publico : client(), name, "PUT", {}, expires, content_type);
}

ConfigMinio config_desde_settings(const core::Settings& settings) {
  const auto& s3 = settings.get("S3");
  const auto text = [&](const char* key, const char* fallback) {
    // A missing block, a missing key or a non-text value gives the fallback; a stored '' is kept.
    return s3.is_object() && s3.contains(key) && s3[key].is_string() ? s3[key].get<std::string>()
                                                                     : std::string(fallback);
  };
  ConfigMinio c;
  c.s3.client.endpoint = text("ENDPOINT", "");
  c.s3.client.access_key = text("ACCESS_KEY", "");
  c.s3.client.secret_key = text("SECRET_KEY", "");
  c.s3.client.region = text("REGION", "us-east-1");
  c.s3.bucket = text("BUCKET", "brunvalden");
  c.s3.file_overwrite = s3.is_object() && s3.value("FILE_OVERWRITE", false);
  c.s3.querystring_expire = std::chrono::seconds(s3.is_object() ? s3.value("QUERYSTRING_EXPIRE", 3600) : 3600);
  // Left absent, not '', when missing: only then does cliente_publico() consult the environment.
  if (s3.is_object() && s3.contains("PUBLIC_ENDPOINT") && s3["PUBLIC_ENDPOINT"].is_string())
    c.public_endpoint = s3["PUBLIC_ENDPOINT"].get<std::string>();
  return c;
}

void registrar() {
  core::storage::register_storage(std::string(kNombre), [](const core::Settings& settings) {
    return std::make_shared<MinioMediaStorage>(config_desde_settings(settings));
  });
}

}  // namespace vel::server::storage
