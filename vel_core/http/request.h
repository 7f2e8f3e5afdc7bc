#pragma once
// An HTTP request as the views and middleware see it, independent of the
// socket layer: the server adapter and the in-process test client both build
// it with build_request(), so both parse targets, cookies and bodies alike.
#include <any>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vel_core/http/headers.h"
#include "vel_core/uuid.h"

namespace vel::core::http {

// The request cannot be read (a body over the limit, a broken form). Answered
// 400 with the message, before any view runs.
class BadRequest : public std::runtime_error {
 public:
  static constexpr int status = 400;
  explicit BadRequest(const std::string& message) : std::runtime_error(message) {}
};

// Ordered key/value pairs where a key may repeat: query strings and form fields.
class MultiDict {
 public:
  using Item = std::pair<std::string, std::string>;

  MultiDict() = default;
  MultiDict(std::initializer_list<Item> items) : items_(items) {}

  // The last value given for the key (a later "?pagina=" overrides).
  std::optional<std::string> get(std::string_view key) const;
  // The last value, or `fallback` when the key is absent.
  std::string get(std::string_view key, std::string_view fallback) const;
  // Every value of the key, in order.
  std::vector<std::string> get_all(std::string_view key) const;
  bool contains(std::string_view key) const;

  void add(std::string key, std::string value);
  // Replaces every value of the key with this one.
  void set(std::string key, std::string value);
  void remove(std::string_view key);

  const std::vector<Item>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  // "a=1&b=dos%20tres": each key and value percent-encoded as a component.
  std::string urlencode() const;
  // Form/query decoding: split at "&", "+" is a blank, a key without "=" has
  // the empty value, empty chunks are skipped.
  static MultiDict parse(std::string_view text);

 private:
  std::vector<Item> items_;
};

// A file sent in a multipart form.
struct UploadedFile {
  std::string filename;      // base name only, as sanitised by the parser
  std::string content_type;  // as the client sent it; may be empty
  std::string bytes;

  std::size_t size() const { return bytes.size(); }
};

// Uploaded files by field name, in the order received.
class Files {
 public:
  // The last file sent under the name, or null.
  const UploadedFile* get(std::string_view name) const;
  std::vector<const UploadedFile*> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name) != nullptr; }

  void add(std::string name, UploadedFile file);
  const std::vector<std::pair<std::string, UploadedFile>>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, UploadedFile>> items_;
};

// Values that middleware attaches to a request (the user, the session, the
// workshop, the CSRF token...) or to a response, by key and type.
class Attributes {
 public:
  template <class T>
  void set(std::string key, T value) {
    values_.insert_or_assign(std::move(key), std::any(std::move(value)));
  }
  // The value under the key, or null when it is absent or of another type.
  template <class T>
  T* get(std::string_view key) {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T>
  const T* get(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  bool has(std::string_view key) const { return values_.find(key) != values_.end(); }
  void erase(std::string_view key) {
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
  }

 private:
  std::map<std::string, std::any, std::less<>> values_;
};

// Typed parameters captured by the route ("pk", "slug", ...), already checked
// by their converters.
class RouteParams {
 public:
  bool has(std::string_view name) const;
  // Throws std::out_of_range when the route has no such parameter.
  const std::string& get(std::string_view name) const;
  // For <uuid:...> parameters.
  Uuid uuid(std::string_view name) const;
  // For <int:...> parameters (the converter guarantees the range).
  std::int64_t integer(std::string_view name) const;

  void add(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// The route that answered a request; set by the router before the view runs.
struct RouteInfo {
  std::string ns;    // "vel_ui", "portal", "portal:sub"; empty outside any namespace
  std::string name;  // URL name; may be empty
  RouteParams params;

  // "vel_ui:cliente_detail", or just the name outside a namespace.
  std::string full_name() const { return ns.empty() ? name : ns + ":" + name; }
};

struct Request {
  std::string method = "GET";  // upper case as sent
  std::string path = "/";      // percent-decoded, read as UTF-8
  std::string raw_path = "/";  // as it came in the request line
  std::string query_string;    // raw, without the "?"
  MultiDict query;
  MultiDict form;  // url-encoded or multipart fields
  Files files;
  std::string body;  // the raw body, except for multipart requests (see files/form)
  Headers headers;
  std::map<std::string, std::string, std::less<>> cookies;
  // The client's address: the socket's peer, or, behind trusted reverse
  // proxies (RequestPolicy::trusted_proxies), the address they forwarded.
  std::string remote_addr;
  std::string scheme = "http";  // "https" when the connection counts as secure
  RouteInfo route;
  Attributes attributes;

  bool is_secure() const { return scheme == "https"; }
  // The raw path with "?" and the query string when there is one.
  std::string full_path() const;

  // Sets raw_path, path, query_string and query from a request target.
  void set_target(std::string_view target);
};

// How a request's body and transport details are read.
struct RequestPolicy {
  // Largest body other than uploaded files: the whole body of a request that
  // is not multipart, the fields of one that is. More is answered 400.
  std::size_t max_body_bytes = 15'728'640;
  // When true, "X-Forwarded-Proto: https" (its first entry) marks the
  // request secure, for a server behind a reverse proxy that sets it.
  bool trust_forwarded_proto = false;
  // Reverse proxies in front of the server that append the address they
  // saw to X-Forwarded-For. With N > 0 the client's address is the N-th
  // entry from the right (what the farthest trusted proxy saw); entries
  // farther left are the client's own claims and never count. 0: the
  // socket's peer, whatever the header says.
  std::size_t trusted_proxies = 0;
};

// Everything a transport knows about an incoming request.
struct RawRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  std::string remote_addr;
  bool tls = false;
};

// Builds the request: target, cookies, scheme and body. Only a POST has its
// url-encoded or multipart form parsed; other methods keep the raw body. Throws BadRequest for a body over the limit or a
// broken multipart body.
Request build_request(RawRequest raw, const RequestPolicy& policy);

// The client's address for `policy`: the X-Forwarded-For entry (all its
// fields joined in order) `trusted_proxies` places from the right when it
// is an IP address, else `socket_addr` (no proxies trusted, no header, too
// few entries, or an entry that is not an address).
std::string client_address(const Headers& headers, std::string_view socket_addr, std::size_t trusted_proxies);

// True when the body is read as a multipart form with files (a POST with a
// multipart/form-data content type), whose files max_body_bytes does not bound.
bool carries_files(std::string_view method, const Headers& headers);

// Cookies from "Cookie" header values: "a=1; b=2"; blanks trimmed, surrounding
// quotes removed, a later cookie of the same name wins.
std::map<std::string, std::string, std::less<>> parse_cookies(const std::vector<std::string>& header_values);

// Multipart/form-data body parsing (RFC 7578). Parts with a filename parameter
// are files (the name reduced to its base name, without control characters; a
// part whose name reduces to nothing, which is what a browser sends for an
// empty file input, is dropped); the others are fields. `max_field_bytes`
// bounds the fields' names and values together, as for other bodies.
// Throws BadRequest.
void parse_multipart(std::string_view body, std::string_view boundary, std::size_t max_field_bytes,
                     MultiDict& fields, Files& files);
// The boundary parameter of a multipart content type, or nothing.
std::optional<std::string> multipart_boundary(std::string_view content_type);

}  // namespace vel::core::http
