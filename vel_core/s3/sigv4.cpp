/*
 * Signs S3 requests with HMAC-SHA256, either as headers to add or as a presigned query string.
 * Both entry points, sign_headers and presign_query, take one timestamp, reduce the request to a
 * canonical text, hash that text and sign the hash with a key derived from the secret, the day,
 * the region and the service. The store rebuilds the same text from what it receives, so a single
 * differing byte in the path, query, headers or payload hash makes the signatures disagree. No
 * state is kept between calls.
 */
#include "vel_core/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <stdexcept>

namespace vel::core::s3 {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Header values are trimmed and inner runs of blanks become one space.
std::string canonical_value(std::string_view value) {
  // A blank is only remembered here and written out when a later character arrives. Leading blanks
  // are dropped because out is still empty, and trailing ones because nothing follows: "  a \t b "
  // gives "a b".
  std::string out;
  bool blank = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

struct Canonical {
  std::string headers;         // "name:value\n" lines
  std::string signed_headers;  // "host;x-amz-date"
};

Canonical canonical_headers(const std::string& host, const Headers& headers) {
  // The map gives the order by lower-case name that the signature format demands, whatever order
  // the caller used.
  std::map<std::string, std::string> by_name;
  by_name["host"] = canonical_value(host);
  for (const auto& [name, value] : headers) {
    const std::string key = lower_ascii(canonical_value(name));
    auto [it, inserted] = by_name.emplace(key, canonical_value(value));
    // A repeated name keeps one line, its values joined by commas in the order given: x-a: 1 and
    // x-a: 2 become "x-a:1,2".
    if (!inserted) it->second += "," + canonical_value(value);
  }
  Canonical c;
  for (const auto& [name, value] : by_name) {
    c.headers += name + ":" + value + "\n";
    if (!c.signed_headers.empty()) c.signed_headers += ';';
    c.signed_headers += name;
  }
  return c;
}

// The scope goes into the signed text and into the credential sent with the request, and the two
// must be identical. For 20130524 and the default region and service it is
// "20130524/us-east-1/s3/aws4_request".
std::string scope_of(const Credentials& credentials, std::string_view date8) {
  return std::string(date8) + "/" + credentials.region + "/" + credentials.service + "/aws4_request";
}

// date8 must be the first eight characters of timestamp, as both callers ensure; otherwise the key
// and the signed text would name different days.
std::string signature(const Credentials& credentials, std::string_view date8, std::string_view timestamp,
                      const std::string& canonical_request) {
  const std::string string_to_sign = std::string(kAlgorithm) + "\n" + std::string(timestamp) + "\n" +
                                     scope_of(credentials, date8) + "\n" + sha256_hex(canonical_request);
  // Each HMAC result is the key of the next step, as raw bytes and not as hex. The derived key
  // therefore holds for one day, region and service only. Only the final signature is turned into
  // hex.
  std::string key = hmac_sha256("AWS4" + credentials.secret_key, date8);
  key = hmac_sha256(key, credentials.region);
  key = hmac_sha256(key, credentials.service);
  key = hmac_sha256(key, "aws4_request");
  return hex(hmac_sha256(key, string_to_sign));
}

// The header block already ends in a newline, so the "\n" added after it produces the empty line
// the format requires before the signed header names.
std::string canonical_request(const SigningRequest& request, const Params& query, const Canonical& headers) {
  return request.method + "\n" + request.canonical_uri + "\n" + canonical_query(query) + "\n" + headers.headers + "\n" +
         headers.signed_headers + "\n" + request.payload_hash;
}

// An empty region or service would leave a gap in the scope, so signing stops before anything is
// computed.
void check_credentials(const Credentials& credentials) {
  if (credentials.region.empty() || credentials.service.empty())
    throw std::invalid_argument("firma S3: faltan la región o el servicio");
}

}  // namespace

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    // Through unsigned char, bytes from 0x80 up shift to an index of 8 to 15; a negative char
    // would index outside the table. Byte 0xA7 gives "a7".
    const auto b = static_cast<unsigned char>(ch);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  // The buffer fits the largest digest OpenSSL has; length reports the bytes really written, 32
  // for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), digest, &length))
    throw std::runtime_error("HMAC-SHA256 no disponible");
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string amz_date(Instant when) {
  // Division truncates towards zero, so a time before 1970 with a fraction of a second needs one
  // second less to round down: -1 microsecond gives second -1, which is 1969-12-31T23:59:59Z, and
  // not 0.
  const std::time_t seconds =
      static_cast<std::time_t>(when.unix_micros() / 1'000'000 - (when.unix_micros() % 1'000'000 < 0 ? 1 : 0));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

std::string uri_encode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    // Encoding works byte by byte, so a UTF-8 "é" becomes "%C3%A9". A space becomes "%20" and
    // never "+", which the signature format does not accept for a space.
    if (std::isalnum(b) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || (keep_slash && ch == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

std::string canonical_query(const Params& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [name, value] : params) encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
  // Sorting has to follow the encoding, since the two orders can differ: "é" sorts after "z" as
  // raw bytes but before it as "%C3%A9".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

Headers sign_headers(const SigningRequest& request, const Credentials& credentials, Instant when) {
  check_credentials(credentials);
  const std::string timestamp = amz_date(when);
  const std::string date8 = timestamp.substr(0, 8);
  // Only these two headers and Authorization are returned. The caller still has to send its own
  // request.headers, because they are signed as well.
  Headers added = {{"x-amz-content-sha256", request.payload_hash}, {"x-amz-date", timestamp}};
  Headers all = request.headers;
  all.insert(all.end(), added.begin(), added.end());
  const Canonical headers = canonical_headers(request.host, all);
  const std::string sig = signature(credentials, date8, timestamp, canonical_request(request, request.query, headers));
  // Authorization is added after signing, as it carries the signature and cannot be part of the
  // signed text.
  added.emplace_back("Authorization", std::string(kAlgorithm) + " Credential=" + credentials.access_key + "/" +
                                          scope_of(credentials, date8) + ", SignedHeaders=" + headers.signed_headers +
                                          ", Signature=" + sig);
  return added;
}

std::string presign_query(const SigningRequest& request, const Credentials& credentials, Instant when,
                          std::chrono::seconds expires) {
  check_credentials(credentials);
  // Both limits are allowed: 1 and 604800 pass, 0 and 604801 throw.
  if (expires.count() < 1 || expires > kMaxPresignExpiry)
    throw std::invalid_argument("la validez de una dirección firmada debe estar entre 1 y 604800 segundos");
  const std::string timestamp = amz_date(when);
  const std::string date8 = timestamp.substr(0, 8);
  const Canonical headers = canonical_headers(request.host, request.headers);
  // The authentication parameters join a copy of the query before signing, so changing the expiry
  // or the date in the address invalidates it.
  Params query = request.query;
  query.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  query.emplace_back("X-Amz-Credential", credentials.access_key + "/" + scope_of(credentials, date8));
  query.emplace_back("X-Amz-Date", timestamp);
  query.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
  query.emplace_back("X-Amz-SignedHeaders", headers.signed_headers);
  const std::string sig = signature(credentials, date8, timestamp, canonical_request(request, query, headers));
  // The same canonical_query call yields the signed text and the address, so both agree byte for
  // byte. The signature is appended afterwards because it cannot cover itself.
  return canonical_query(query) + "&X-Amz-Signature=" + sig;
}

}  // namespace vel::core::s3
