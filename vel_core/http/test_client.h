#pragma once
// Test helpers: TestClient sends requests through a handler in-process, the
// way the server would build them, keeping cookies like a browser; LiveServer
// runs the real server on a free loopback port for socket and browser tests.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/http/handler.h"
#include "vel_core/http/server.h"

namespace vel::core::http {

// A file for a multipart request.
struct FileField {
  std::string field;
  std::string filename;
  std::string content_type;
  std::string bytes;
};

struct TestClientOptions {
  RequestPolicy request;
  std::string host = "testserver";  // the Host header sent
  std::string remote_addr = "127.0.0.1";
  bool secure = false;  // requests arrive as HTTPS
};

class TestClient {
 public:
  explicit TestClient(Handler handler, TestClientOptions options = {});

  // `target` is a path with an optional query string: "/clientes/?pagina=2".
  Response get(std::string_view target, const Headers& headers = {});
  Response head(std::string_view target, const Headers& headers = {});
  // A url-encoded form.
  Response post(std::string_view target, const MultiDict& form = {}, const Headers& headers = {});
  // A multipart form with files.
  Response post_multipart(std::string_view target, const MultiDict& fields, const std::vector<FileField>& files,
                          const Headers& headers = {});
  // Any method with a raw body; a non-empty content type sets Content-Type.
  Response request(std::string_view method, std::string_view target, std::string body = {},
                   std::string_view content_type = {}, const Headers& headers = {});

  // The cookie jar: filled from Set-Cookie of each response (Max-Age 0 or
  // less removes), sent on every request.
  std::map<std::string, std::string, std::less<>>& cookies() { return cookies_; }

 private:
  Handler handler_;
  TestClientOptions options_;
  std::map<std::string, std::string, std::less<>> cookies_;
};

// Multipart body and its content type for the given fields and files.
struct MultipartBody {
  std::string content_type;
  std::string body;
};
MultipartBody encode_multipart(const MultiDict& fields, const std::vector<FileField>& files);

// The answer of a request over a socket.
struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

class LiveServer {
 public:
  // Binds 127.0.0.1 on a free port and serves in a thread.
  explicit LiveServer(Handler handler, ServerOptions options = {});
  ~LiveServer();  // stops and joins
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;
  Server& server() { return *server_; }

  // One request on a new connection (so concurrent calls from several
  // threads use several connections). Throws std::runtime_error when no
  // answer arrives. The client library percent-decodes Location values.
  ClientResponse request(std::string_view method, std::string_view target, std::string body = {},
                         std::string_view content_type = {}, const Headers& headers = {}) const;
  ClientResponse get(std::string_view target, const Headers& headers = {}) const {
    return request("GET", target, {}, {}, headers);
  }

 private:
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

}  // namespace vel::core::http
