#pragma once
// Outbound HTTP client.
//
//   httpclient::Client c({.timeouts = httpclient::Timeouts::all(10s), .follow_redirects = true});
//   auto r = c.get("https://example.org/api", {{"q", "5428GXS"}});
//   r.raise_for_status();                 // Error(kind = status) outside 2xx
//   nlohmann::json j = r.json();          // Error(kind = protocol) when not JSON
//
// Time-outs are separate per phase: connecting (name lookup, TCP and TLS),
// writing (the longest pause while the request body is being sent), reading
// (the longest wait for the next bytes of the answer once the request is
// sent), the whole exchange (total) and the wait for the client's transport
// when another thread is using it (pool). A zero duration means no limit.
//
// One client keeps one cookie store across its requests (cookies set by one
// answer go out with the next requests), as long as it lives; copies share it.
//
// Secrets: request addresses may carry credentials in the query (or in the
// path, like bot tokens). Nothing this client logs or puts in an Error's
// description holds a path or a query: log lines name only the origin
// (scheme, host and port), and Error::what() adds the address through
// redact(), without its query.
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vel::core::httpclient {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Header fields in the order given; names compare without case.
using Headers = std::vector<std::pair<std::string, std::string>>;
// Query parameters or form fields, in order; values are percent-encoded here.
using Params = std::vector<std::pair<std::string, std::string>>;

struct Timeouts {
  Millis connect{10s};
  Millis read{30s};
  Millis write{30s};
  Millis total{0};  // no limit
  Millis pool{30s};

  // Connect, read, write and pool all `t`; no total limit.
  static Timeouts all(Millis t) { return {.connect = t, .read = t, .write = t, .total = Millis{0}, .pool = t}; }
};

struct Options {
  Timeouts timeouts{};
  bool follow_redirects = false;
  long max_redirects = 5;
  // Sent with every request; a request's own header of the same name wins.
  Headers default_headers{};
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers{};
  std::string body{};
};

struct Response {
  long status = 0;
  // Names in lower case; a name seen several times keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;
  // The address of the last exchange (after redirects).
  std::string url;

  bool ok() const noexcept { return status >= 200 && status < 300; }
  // The value of the header (any case), empty when absent.
  std::string header(std::string_view name) const;
  // Error(kind = status) unless ok().
  const Response& raise_for_status() const;
  // The body as JSON; Error(kind = protocol) when it is not JSON.
  nlohmann::json json() const;
};

enum class ErrorKind {
  timeout,     // a phase ran past its time-out
  connection,  // name lookup, connect, TLS or a connection dropped
  status,      // an answer outside 2xx (raise_for_status)
  protocol,    // an unusable answer or address (bad URL, malformed reply, too many redirects, not JSON)
};

std::string_view kind_name(ErrorKind kind) noexcept;

class Error : public std::runtime_error {
 public:
  // `description` must hold no address; `url` is redacted here.
  Error(ErrorKind kind, std::string description, std::string_view method = {}, std::string_view url = {},
        long status = 0);

  ErrorKind kind() const noexcept { return kind_; }
  // The answer's status for kind status, else 0.
  long status() const noexcept { return status_; }
  // What went wrong, without any address ("tiempo de espera agotado al leer").
  const std::string& description() const noexcept { return description_; }
  // The request address as redact() gives it.
  const std::string& url() const noexcept { return url_; }

 private:
  ErrorKind kind_;
  long status_;
  std::string description_;
  std::string url_;
};

// How requests reach the network; tests replace it with a fake. Each
// transport owns its cookie store.
class Transport {
 public:
  virtual ~Transport() = default;
  // The answer to the request, whatever its status; Error otherwise.
  virtual Response perform(const Request& request, const Options& options) = 0;
};

// A transport on libcurl with its own cookie store and connection cache.
std::shared_ptr<Transport> curl_transport();

class Client {
 public:
  // Without a transport, a new libcurl one of this client's own.
  explicit Client(Options options = {}, std::shared_ptr<Transport> transport = nullptr);

  Response get(std::string_view url, const Params& query = {}, const Headers& headers = {}) const;
  // Content-Type application/json.
  Response post_json(std::string_view url, const nlohmann::json& body, const Headers& headers = {}) const;
  // Content-Type application/x-www-form-urlencoded.
  Response post_form(std::string_view url, const Params& fields, const Headers& headers = {}) const;
  Response send(Request request) const;

  const Options& options() const noexcept { return options_; }

 private:
  Options options_;
  std::shared_ptr<Transport> transport_;
};

// The address without user information, query and fragment:
// "https://u:p@h:8443/a/b?k=v#f" gives "https://h:8443/a/b".
std::string redact(std::string_view url);
// Scheme, host and port only: "https://h:8443".
std::string origin(std::string_view url);
// `url` with the parameters appended as a query ("?" or "&" as needed).
std::string with_query(std::string_view url, const Params& params);
// "k=v&k2=v2", names and values percent-encoded.
std::string encode_params(const Params& params);

}  // namespace vel::core::httpclient
