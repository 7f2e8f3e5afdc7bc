#pragma once
// A small S3 client: object PUT, GET, DELETE and HEAD with path-style
// addresses (endpoint/bucket/key), signed with AWS Signature Version 4, and
// presigned addresses (query-string authentication) for any method.
//
//   s3::Client c({.endpoint = "http://minio:9000", .access_key = "...", .secret_key = "..."});
//   c.put_object("media", "ordenes/fotos/a.jpg", bytes, "image/jpeg");
//   std::string url = c.presign({.method = "GET", .bucket = "media", .key = "ordenes/fotos/a.jpg"});
//
// The time of a signature is Instant::now(), so tests fix it with
// ScopedClockOverride. Secrets: nothing here logs or puts into an error the
// secret key or a signed query; errors name the address without its query.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/httpclient/client.h"
#include "vel_core/s3/sigv4.h"

namespace vel::core::s3 {

struct Config {
  // "http://host:port" or "https://host", optionally followed by a path prefix.
  std::string endpoint;
  std::string access_key;
  std::string secret_key;
  std::string region = "us-east-1";
  httpclient::Timeouts timeouts = httpclient::Timeouts::all(std::chrono::seconds(30));
  // Tests put a fake here; without one every request gets a libcurl handle of its own.
  std::shared_ptr<httpclient::Transport> transport = nullptr;
};

// An answer of the store outside 2xx: its status and the S3 error code
// ("NoSuchKey", "SignatureDoesNotMatch", ...) when the body names one.
class Error : public std::runtime_error {
 public:
  Error(long status, std::string code, const std::string& what)
      : std::runtime_error(what), status_(status), code_(std::move(code)) {}
  long status() const noexcept { return status_; }
  const std::string& code() const noexcept { return code_; }

 private:
  long status_;
  std::string code_;
};

struct ObjectInfo {
  std::uint64_t size = 0;
  std::string content_type;
  std::string etag;
};

// One object of a bucket listing.
struct ListedObject {
  std::string key;
  std::uint64_t size = 0;
  // As the store gives it ("2025-01-31T03:00:00.000Z").
  std::string last_modified;
};

// One page of ListObjectsV2: up to `max_keys` objects in key order and,
// when more follow, the token that asks for the next page.
struct ListPage {
  std::vector<ListedObject> objects;
  std::optional<std::string> next_token;
};

struct Presign {
  std::string method = "GET";
  std::string bucket;
  std::string key;
  std::chrono::seconds expires{3600};
  // Further query parameters, signed with the address (for example
  // "response-content-disposition").
  Params params{};
  // For uploads: when set, the Content-Type is a signed header, so the
  // request must carry exactly this value.
  std::string content_type{};
};

class Client {
 public:
  // std::invalid_argument when the endpoint is not an http(s) address.
  explicit Client(Config config);

  void put_object(std::string_view bucket, std::string_view key, std::string_view bytes,
                  std::string_view content_type) const;
  // The object's bytes; Error (404, "NoSuchKey") when it is missing.
  std::string get_object(std::string_view bucket, std::string_view key) const;
  // Deleting a missing object is no error (S3 answers 204 either way).
  void delete_object(std::string_view bucket, std::string_view key) const;
  // None when the object does not exist.
  std::optional<ObjectInfo> head_object(std::string_view bucket, std::string_view key) const;

  // One page of the bucket's objects whose keys start with `prefix`
  // (ListObjectsV2), from the start or from a page's continuation token.
  // Error for an answer outside 2xx or one that is not a listing.
  ListPage list_objects_v2(std::string_view bucket, std::string_view prefix, std::string_view continuation_token = {},
                           int max_keys = 1000) const;
  // Every such object, page after page, following the continuation tokens.
  std::vector<ListedObject> list_all_objects(std::string_view bucket, std::string_view prefix) const;

  // A presigned address; signing needs no network access. Throws
  // std::invalid_argument for an empty bucket or key or an expiry outside
  // 1 s to seven days.
  std::string presign(const Presign& request) const;

  // The object's address without any signature.
  std::string object_url(std::string_view bucket, std::string_view key) const;
  // The Host header this client sends and signs ("127.0.0.1:9000").
  const std::string& host() const noexcept { return host_; }

 private:
  std::string canonical_uri(std::string_view bucket, std::string_view key) const;
  httpclient::Response send(std::string method, std::string_view bucket, std::string_view key, std::string body,
                            Headers headers, const Params& query = {}) const;

  Config config_;
  std::string origin_;     // "http://host:port"
  std::string host_;       // Host header value
  std::string base_path_;  // "" or "/prefix"
};

}  // namespace vel::core::s3
