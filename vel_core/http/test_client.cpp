/*
 * Runs requests against a handler in two ways. The verb methods of TestClient all end in its
 * request(), which builds a RawRequest, passes it through build_request() to the handler on the
 * calling thread and then folds the answer's cookies into the jar that the next request sends.
 * LiveServer instead starts a real Server and opens a new connection for each call.
 */
#include "vel_core/http/test_client.h"

#include <httplib.h>

#include <stdexcept>

namespace vel::core::http {

namespace {

// Names and file names in a multipart header, escaped as browsers do.
std::string escape_quoted(std::string_view s) {
  // A percent sign passes through unchanged, so a"b and a%22b both come out as a%22b.
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

MultipartBody encode_multipart(const MultiDict& fields, const std::vector<FileField>& files) {
  // Looks for a candidate boundary in the content, since a parser would end a part early on
  // meeting one.
  const auto appears = [&](const std::string& b) {
    for (const auto& [k, v] : fields.items()) {
      if (k.find(b) != std::string::npos || v.find(b) != std::string::npos) return true;
    }
    for (const auto& f : files) {
      if (f.bytes.find(b) != std::string::npos || f.filename.find(b) != std::string::npos) return true;
    }
    return false;
  };
  std::string boundary = "VelmoraFormBoundary";
  // Numbers are tried from 0 until one fits: a value containing "VelmoraFormBoundary0" rules out
  // both the bare name and 0, so the boundary ends in 1.
  for (int n = 0; appears(boundary); ++n) boundary = "VelmoraFormBoundary" + std::to_string(n);

  std::string body;
  for (const auto& [k, v] : fields.items()) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + escape_quoted(k) + "\"\r\n\r\n";
    body += v + "\r\n";
  }
  for (const auto& f : files) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + escape_quoted(f.field) +
            "\"; filename=\"" + escape_quoted(f.filename) + "\"\r\n";
    body += "Content-Type: " + (f.content_type.empty() ? std::string("application/octet-stream") : f.content_type) +
            "\r\n\r\n";
    body += f.bytes + "\r\n";
  }
  // The closing delimiter has two extra hyphens and is written even without parts, when it is the
  // whole body.
  body += "--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, std::move(body)};
}

// ---- TestClient

TestClient::TestClient(Handler handler, TestClientOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {}

Response TestClient::get(std::string_view target, const Headers& headers) {
  return request("GET", target, {}, {}, headers);
}

Response TestClient::head(std::string_view target, const Headers& headers) {
  return request("HEAD", target, {}, {}, headers);
}

Response TestClient::post(std::string_view target, const MultiDict& form, const Headers& headers) {
  return request("POST", target, form.urlencode(), "application/x-www-form-urlencoded", headers);
}

Response TestClient::post_multipart(std::string_view target, const MultiDict& fields,
                                    const std::vector<FileField>& files, const Headers& headers) {
  MultipartBody mp = encode_multipart(fields, files);
  return request("POST", target, std::move(mp.body), mp.content_type, headers);
}

Response TestClient::request(std::string_view method, std::string_view target, std::string body,
                             std::string_view content_type, const Headers& headers) {
  RawRequest raw;
  raw.method = std::string(method);
  raw.target = std::string(target);
  raw.headers = headers;
  // A Host given by the caller wins over the one in the options.
  if (!raw.headers.has("Host")) raw.headers.set("Host", options_.host);
  if (!content_type.empty()) raw.headers.set("Content-Type", content_type);
  if (!body.empty()) raw.headers.set("Content-Length", std::to_string(body.size()));
  if (!cookies_.empty()) {
    // The jar is a sorted map, so cookies a=1 and b=2 go out as "a=1; b=2" whatever order they
    // arrived in.
    std::string jar;
    for (const auto& [name, value] : cookies_) jar += (jar.empty() ? "" : "; ") + name + "=" + value;
    raw.headers.add("Cookie", jar);
  }
  raw.body = std::move(body);
  raw.remote_addr = options_.remote_addr;
  raw.tls = options_.secure;

  // As on the server: an unreadable request or a BadRequest is a 400; other
  // exceptions reach the test.
  Response resp;
  try {
    Request req = build_request(std::move(raw), options_.request);
    resp = handler_(req);
  } catch (const BadRequest& e) {
    resp = Response::text(e.what(), 400);
  }
  // Clears the text of a 400 as well, since an answer to HEAD carries no body.
  if (method == "HEAD") resp.body.clear();

  // An exception that left the block above skips this, so the jar stays as it was. Cookies are
  // keyed by name alone: a later one replaces an earlier one, and one without Max-Age stays until
  // it is removed.
  for (const Cookie& c : resp.cookies) {
    if (c.max_age && *c.max_age <= 0) {
      cookies_.erase(c.name);
    } else {
      cookies_.insert_or_assign(c.name, c.value);
    }
  }
  return resp;
}

// ---- LiveServer

LiveServer::LiveServer(Handler handler, ServerOptions options)
    : server_(std::make_unique<Server>(std::move(handler), std::move(options))) {
  // bind() has to come first: serving requires it, and it yields the port that url() and request()
  // use.
  port_ = server_->bind("127.0.0.1", 0);
  server_->start_in_thread();
}

LiveServer::~LiveServer() { server_->stop(); }

std::string LiveServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

ClientResponse LiveServer::request(std::string_view method, std::string_view target, std::string body,
                                   std::string_view content_type, const Headers& headers) const {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_connection_timeout(10);
  cli.set_read_timeout(60);
  cli.set_write_timeout(60);
  cli.set_keep_alive(false);
  cli.set_url_encode(false);  // the target goes on the wire exactly as given

  httplib::Request req;
  req.method = std::string(method);
  req.path = std::string(target);
  // The library's header container is a multimap, so repeated names all go out.
  for (const auto& [name, value] : headers) req.headers.emplace(name, value);
  if (!content_type.empty()) req.headers.emplace("Content-Type", std::string(content_type));
  req.body = std::move(body);

  httplib::Result res = cli.send(req);
  // Only a missing answer throws; a 404 or 500 is an answer and is returned with its status.
  if (!res) throw std::runtime_error("Sin respuesta del servidor de pruebas: " + httplib::to_string(res.error()));
  ClientResponse out;
  out.status = res->status;
  for (const auto& [name, value] : res->headers) {
    if (is_token(name)) out.headers.add(name, value);
  }
  out.body = res->body;
  return out;
}

}  // namespace vel::core::http
