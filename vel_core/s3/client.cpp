/*
 * Talks to an S3-style object store over signed HTTP requests. The constructor splits the
 * configured endpoint once into origin, host and base path, and later calls only read them. Object
 * operations and listings all go through one send routine, which signs, transmits and turns failed
 * responses into exceptions. Presigning uses the same path and host but only returns a URL,
 * without contacting the store.
 */
#include "vel_core/s3/client.h"

#include <algorithm>
#include <cctype>

#include "vel_core/xml.h"

namespace vel::core::s3 {

namespace {

// The cast to unsigned char is required, because std::tolower is undefined for negative char
// values.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Yields an empty code when the body is empty, lacks the element or is not XML, so the caller can
// still report the HTTP status.
std::string error_code(const std::string& body) {
  if (body.empty()) return {};
  try {
    return xml::first_element_text(body, "Code").value_or("");
  } catch (const xml::ParseError&) {
    return {};
  }
}

void check_names(std::string_view bucket, std::string_view key) {
  if (bucket.empty()) throw std::invalid_argument("S3: falta el nombre del bucket");
  if (key.empty()) throw std::invalid_argument("S3: falta la clave del objeto");
}

}  // namespace

// With scheme HTTPS, authority Store:443 and path /base/, the origin keeps store:443, the host
// becomes store and the base path /base. Only scheme and authority are lower-cased, as paths are
// case-sensitive.
Client::Client(Config config) : config_(std::move(config)) {
  std::string_view rest = config_.endpoint;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const auto sep = rest.find("://");
  const std::string scheme = sep == std::string_view::npos ? std::string() : lower_ascii(rest.substr(0, sep));
  if (scheme != "http" && scheme != "https")
    throw std::invalid_argument("S3: la dirección del almacén debe empezar por http:// o https://");
  // A missing separator left the scheme empty and was refused above, so sep is a real position
  // here.
  rest.remove_prefix(sep + 3);
  const auto slash = rest.find('/');
  std::string authority(rest.substr(0, slash));
  base_path_ = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  // User info, queries and fragments are refused: the origin and base path are prefixes to which
  // bucket, key and query are appended.
  if (authority.empty() || authority.find_first_of("@?# ") != std::string::npos ||
      base_path_.find_first_of("?# ") != std::string::npos)
    throw std::invalid_argument("S3: dirección del almacén no válida");
  authority = lower_ascii(authority);
  origin_ = scheme + "://" + authority;
  // Browsers and libcurl leave the scheme's default port out of Host; the
  // signature must name the host exactly as it is sent.
  host_ = authority;
  const std::string default_port = scheme == "http" ? ":80" : ":443";
  if (host_.size() > default_port.size() && host_.ends_with(default_port) && host_.back() != ']')
    host_.resize(host_.size() - default_port.size());
}

// The bucket goes in the path, not in the host name: base path /base, bucket b and key k give
// /base/b/k.
std::string Client::canonical_uri(std::string_view bucket, std::string_view key) const {
  return uri_encode(base_path_, true) + "/" + uri_encode(bucket, false) + "/" + uri_encode(key, true);
}

std::string Client::object_url(std::string_view bucket, std::string_view key) const {
  return origin_ + canonical_uri(bucket, key);
}

httpclient::Response Client::send(std::string method, std::string_view bucket, std::string_view key, std::string body,
                                  Headers headers, const Params& query) const {
  // A bucket-level request (a listing) has no key and names the bucket alone.
  if (query.empty()) check_names(bucket, key);
  if (bucket.empty()) throw std::invalid_argument("S3: falta el nombre del bucket");
  // The payload hash must be taken here, before the body is moved into the request below.
  SigningRequest signing{.method = method,
                         .host = host_,
                         .canonical_uri = key.empty() ? uri_encode(base_path_, true) + "/" + uri_encode(bucket, false)
                                                      : canonical_uri(bucket, key),
                         .query = query,
                         .headers = headers,
                         .payload_hash = sha256_hex(body)};
  const Headers auth =
      sign_headers(signing, {config_.access_key, config_.secret_key, config_.region, "s3"}, Instant::now());
  // The URL reuses the path that was signed, and the query is put in its canonical form, so that
  // what is sent matches the signature.
  std::string url = origin_ + signing.canonical_uri;
  if (!query.empty()) url += "?" + canonical_query(query);
  httpclient::Request request{.method = method, .url = std::move(url), .body = std::move(body)};
  request.headers.emplace_back("Host", host_);
  // The caller's headers can be moved only now, after signing has read them.
  for (auto& h : headers) request.headers.push_back(std::move(h));
  for (const auto& h : auth) request.headers.push_back(h);

  const httpclient::Client client({.timeouts = config_.timeouts}, config_.transport);
  httpclient::Response response = client.send(std::move(request));
  // A 404 to HEAD is an answer, not a failure: it is returned so that head_object can report
  // absence. For other methods a 404 throws.
  if (!response.ok() && !(method == "HEAD" && response.status == 404)) {
    std::string code = error_code(response.body);
    // The URL passes through redact before it enters the exception text.
    std::string what = "S3 " + method + " " +
                       httpclient::redact(response.url.empty() ? object_url(bucket, key) : response.url) +
                       ": respuesta " + std::to_string(response.status);
    if (!code.empty()) what += " (" + code + ")";
    throw Error(response.status, std::move(code), what);
  }
  return response;
}

void Client::put_object(std::string_view bucket, std::string_view key, std::string_view bytes,
                        std::string_view content_type) const {
  send("PUT", bucket, key, std::string(bytes),
       {{"Content-Type", content_type.empty() ? std::string("application/octet-stream") : std::string(content_type)}});
}

std::string Client::get_object(std::string_view bucket, std::string_view key) const {
  return send("GET", bucket, key, {}, {}).body;
}

void Client::delete_object(std::string_view bucket, std::string_view key) const { send("DELETE", bucket, key, {}, {}); }

// Returns nullopt for a missing object. An absent Content-Length counts as size 0, while one that
// cannot be parsed raises Error.
std::optional<ObjectInfo> Client::head_object(std::string_view bucket, std::string_view key) const {
  const auto response = send("HEAD", bucket, key, {}, {});
  if (response.status == 404) return std::nullopt;
  ObjectInfo info;
  const std::string length = response.header("content-length");
  try {
    info.size = length.empty() ? 0 : std::stoull(length);
  } catch (const std::exception&) {
    throw Error(response.status, {}, "S3 HEAD: Content-Length no válido");
  }
  info.content_type = response.header("content-type");
  info.etag = response.header("etag");
  return info;
}

// Fetches a single page; an empty token asks for the first. The returned next_token is set only
// when the store says the list is truncated, and that is how callers know whether to go on.
ListPage Client::list_objects_v2(std::string_view bucket, std::string_view prefix,
                                 std::string_view continuation_token, int max_keys) const {
  Params query = {{"list-type", "2"}, {"max-keys", std::to_string(max_keys)}, {"prefix", std::string(prefix)}};
  if (!continuation_token.empty()) query.emplace_back("continuation-token", std::string(continuation_token));
  const auto response = send("GET", bucket, {}, {}, {}, query);
  ListPage page;
  try {
    for (const auto& fields : xml::elements_children(response.body, "Contents")) {
      ListedObject object;
      for (const auto& [name, text] : fields) {
        if (name == "Key") {
          object.key = text;
        } else if (name == "LastModified") {
          object.last_modified = text;
        } else if (name == "Size" && !text.empty()) {
          // std::stoull throws invalid_argument or out_of_range on a bad size; both are
          // logic_errors, converted to Error below.
          object.size = std::stoull(text);
        }
      }
      // An entry without a key cannot be addressed, so it is dropped.
      if (!object.key.empty()) page.objects.push_back(std::move(object));
    }
    if (xml::first_element_text(response.body, "IsTruncated").value_or("") == "true") {
      page.next_token = xml::first_element_text(response.body, "NextContinuationToken");
      if (!page.next_token || page.next_token->empty())
        throw Error(response.status, {}, "S3 ListObjectsV2: lista truncada sin token de continuación");
    }
  } catch (const xml::ParseError& e) {
    throw Error(response.status, {}, std::string("S3 ListObjectsV2: respuesta no válida (") + e.what() + ")");
  } catch (const std::logic_error&) {
    throw Error(response.status, {}, "S3 ListObjectsV2: tamaño de objeto no válido");
  }
  return page;
}

// Follows the tokens until a page has none: pages returning tokens a, b and none take three
// requests. An error on a later page discards what was gathered, as the exception leaves the
// function.
std::vector<ListedObject> Client::list_all_objects(std::string_view bucket, std::string_view prefix) const {
  std::vector<ListedObject> out;
  std::string token;
  for (;;) {
    ListPage page = list_objects_v2(bucket, prefix, token);
    for (auto& o : page.objects) out.push_back(std::move(o));
    if (!page.next_token) return out;
    // A store that hands back the token it was given would loop for ever.
    if (*page.next_token == token) throw Error(200, {}, "S3 ListObjectsV2: token de continuación repetido");
    token = std::move(*page.next_token);
  }
}

std::string Client::presign(const Presign& request) const {
  check_names(request.bucket, request.key);
  std::string method = request.method.empty() ? std::string("GET") : request.method;
  // The method is part of what is signed, so "put" is raised to "PUT", the form in which it will
  // be sent.
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  SigningRequest signing{.method = method,
                         .host = host_,
                         .canonical_uri = canonical_uri(request.bucket, request.key),
                         .query = request.params};
  // A content type given here becomes a signed header, so whoever uses the URL must send the same
  // Content-Type.
  if (!request.content_type.empty()) signing.headers.emplace_back("Content-Type", request.content_type);
  const std::string query = presign_query(signing, {config_.access_key, config_.secret_key, config_.region, "s3"},
                                          Instant::now(), request.expires);
  return origin_ + signing.canonical_uri + "?" + query;
}

}  // namespace vel::core::s3
