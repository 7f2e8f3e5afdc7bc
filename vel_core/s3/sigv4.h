#pragma once
// AWS Signature Version 4 for S3: request signing in the Authorization header
// and query-string signing (presigned addresses).
//
// Callers give the request as it will go on the wire: the Host header value,
// the already encoded path and the decoded query parameters. Nothing here
// reaches the network or logs anything.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vel_core/datetime.h"

namespace vel::core::s3 {

using Params = std::vector<std::pair<std::string, std::string>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// The longest validity S3 accepts for a presigned address: seven days.
inline constexpr std::chrono::seconds kMaxPresignExpiry{604800};

// Lower-case hex of the bytes.
std::string hex(std::string_view bytes);
// SHA-256 of the bytes, lower-case hex.
std::string sha256_hex(std::string_view data);
// HMAC-SHA256 of `data` under `key`, raw 32 bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);

// "20130524T000000Z".
std::string amz_date(Instant when);

// URI encoding of SigV4: A-Z a-z 0-9 "-._~" stay, every other byte becomes
// "%XX" (upper-case hex); "/" stays only with `keep_slash` (object paths).
std::string uri_encode(std::string_view s, bool keep_slash);
// The parameters encoded and sorted by name, then value: "a=1&b=&c=3".
std::string canonical_query(const Params& params);

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string region = "us-east-1";
  std::string service = "s3";
};

struct SigningRequest {
  std::string method = "GET";
  // The Host header as sent: host, plus ":port" when it is not the scheme's default.
  std::string host{};
  // The encoded path ("/bucket/photos/a%20b.jpg").
  std::string canonical_uri = "/";
  // Decoded query parameters (encoded here).
  Params query{};
  // Further headers to sign besides Host (names in any case).
  Headers headers{};
  // Hex SHA-256 of the body, or kUnsignedPayload.
  std::string payload_hash = std::string(kUnsignedPayload);
};

// The headers to add to the request for Authorization-header signing:
// x-amz-date, x-amz-content-sha256 and Authorization. The request's own
// headers, Host and those two x-amz headers are signed.
Headers sign_headers(const SigningRequest& request, const Credentials& credentials, Instant when);

// The query string of a presigned address: the request's parameters plus the
// X-Amz-* authentication parameters, in canonical order, with
// X-Amz-Signature last. Host and the request's headers are signed, so the
// client must send the same values. `expires` must be 1 s to seven days
// (std::invalid_argument).
std::string presign_query(const SigningRequest& request, const Credentials& credentials, Instant when,
                          std::chrono::seconds expires);

}  // namespace vel::core::s3
