// The adapter between cpp-httplib and the request/response types. httplib.h is
// heavy and is included here only.
//
// cpp-httplib 0.11, as Debian builds it (its limits compiled into the shared
// library), takes a request's head on trust: no bound on its size or on the
// time it takes, and a body framed by whichever length header it looks at.
// So every connection runs through a loop of our own (GuardedServer replaces
// the library's per-connection function, as its TLS server does): it reads
// each request's head itself, under the size and line limits and the
// deadline, checks its framing, and only then lets the library parse that
// head and the rest of the request from a Stream of ours, which keeps the
// body to its deadline too. The library still parses, routes and writes.
#include "vel_core/http/server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "vel_core/log.h"

namespace vel::core::http {

namespace {

// httplib parses multipart bodies itself, with rules of its own; the adapter
// hides the content type from it (and restores it) so that the raw body
// reaches build_request(), which the test client uses too. A client cannot
// send this field: it is dropped before anything reads it.
constexpr const char* kStashedContentType = "X-Velmora-Content-Type-Multipart";
// Marks the error responses the application built, so that the error handler
// (which httplib runs for every status from 400) leaves them alone.
constexpr const char* kAppResponse = "X-Velmora-App-Response";

constexpr std::string_view kServerError = "Error interno del servidor.";

std::string message_for_status(int status) {
  switch (status) {
    case 400: return "Petición incorrecta.";
    case 404: return "No se ha encontrado la página.";
    case 408: return "La petición ha tardado demasiado.";
    case 413: return "La petición es demasiado grande.";
    case 414: return "La dirección es demasiado larga.";
    case 431: return "Las cabeceras de la petición son demasiado grandes.";
    case 500: return std::string(kServerError);
    default: return "Error " + std::to_string(status) + ".";
  }
}

const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

struct Counters {
  std::atomic<std::size_t> workers{0};
  std::atomic<std::size_t> busy{0};
  std::atomic<std::size_t> queued{0};
};

// Exactly N threads, each serving one accepted connection at a time; the
// others wait in the queue. Like httplib's own pool, but it counts.
class WorkerPool : public httplib::TaskQueue {
 public:
  WorkerPool(std::size_t n, Counters& counters) : counters_(counters) {
    counters_.workers = n;
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(fn));
      ++counters_.queued;
    }
    cond_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cond_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    counters_.workers = 0;
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        cond_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, nothing left
        fn = std::move(jobs_.front());
        jobs_.pop_front();
        ++counters_.busy;
        --counters_.queued;
      }
      try {
        fn();
      } catch (...) {
        // httplib reports errors on the connection; a worker never dies.
      }
      --counters_.busy;
    }
  }

  Counters& counters_;
  std::vector<std::thread> threads_;
  std::deque<std::function<void()>> jobs_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool stopping_ = false;
};

// httplib adds the peer's and its own address as header fields; a client can
// send fields of those names too, so none of them is passed on (the address
// comes from the connection).
bool is_httplib_pseudo_header(std::string_view name) {
  for (const char* pseudo : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (iequals_ascii(name, pseudo)) return true;
  }
  return false;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

void to_httplib(Response& resp, httplib::Response& out) {
  out.status = resp.status;
  for (const auto& [name, value] : resp.headers) {
    if (iequals_ascii(name, "Content-Length")) continue;  // httplib writes the real one
    out.headers.emplace(name, value);
  }
  for (const Cookie& c : resp.cookies) out.headers.emplace("Set-Cookie", c.to_header());
  if (resp.status >= 400) out.headers.emplace(kAppResponse, "1");
  out.body = std::move(resp.body);
}

// ---- Reading request heads

using Clock = std::chrono::steady_clock;

// The library's own bound on the request line, line end included.
constexpr std::size_t kMaxRequestLine = 8192;
constexpr std::size_t kRecvChunk = 16384;
// How often a worker that waits on a socket looks whether the server stops.
constexpr std::chrono::milliseconds kWaitSlice{100};
// Body bytes read beyond the overall cap, so that a client that sends a bit
// too much still reads the 413 instead of a reset; more ends the connection.
constexpr std::size_t kDrainAllowance = std::size_t{16} << 20;
// After a refusal, what the client is still sending is read and dropped for
// this long (or this much) before closing, for the same reason.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = std::size_t{1} << 20;

// The methods whose body cpp-httplib reads (by Content-Length, chunked, or
// else to the end of the connection).
bool is_body_method(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct HeadCheck {
  int status = 0;  // 0: acceptable; else the answer that refuses it
  std::string reason;
  bool body = false;              // a body follows the head
  bool add_empty_length = false;  // a body method without any length
};

// The checks of a complete head (request line, fields, blank line; every
// line end CRLF) that cpp-httplib does not make. Anything that two parsers
// could frame differently is refused.
HeadCheck check_head(std::string_view head, std::size_t max_lines) {
  HeadCheck out;
  const auto refuse = [&out](int status, std::string reason) {
    out.status = status;
    out.reason = std::move(reason);
    return out;
  };
  for (std::size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '\0') return refuse(400, "byte nulo en la cabecera");
    if (c == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return refuse(400, "CR sin LF");
    if (c == '\n' && (i == 0 || head[i - 1] != '\r')) return refuse(400, "LF sin CR");
  }
  std::size_t pos = head.find("\r\n");
  const std::string_view line = head.substr(0, pos);
  if (line.size() + 2 > kMaxRequestLine) return refuse(414, "línea de petición demasiado larga");
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return refuse(400, "línea de petición mal formada");
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty() || target.find(' ') != std::string_view::npos ||
      (version != "HTTP/1.1" && version != "HTTP/1.0"))
    return refuse(400, "línea de petición mal formada");

  pos += 2;
  std::size_t lines = 0;
  std::optional<std::uint64_t> length;
  int codings = 0;
  while (pos < head.size()) {
    const auto eol = head.find("\r\n", pos);
    const std::string_view field = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (field.empty()) break;
    if (++lines > max_lines) return refuse(431, "más de " + std::to_string(max_lines) + " campos de cabecera");
    if (field.front() == ' ' || field.front() == '\t') return refuse(400, "campo de cabecera plegado");
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || !is_token(field.substr(0, colon)))
      return refuse(400, "campo de cabecera mal formado");
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = trim_ows(field.substr(colon + 1));
    if (iequals_ascii(name, "Content-Length")) {
      // "5", or a list of equal values ("5, 5"); several fields likewise.
      std::string_view rest = value;
      for (;;) {
        const auto comma = rest.find(',');
        const std::string_view item = trim_ows(rest.substr(0, comma));
        std::uint64_t n = 0;
        const auto [ptr, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
        if (item.empty() || item.front() == '+' || ec != std::errc() || ptr != item.data() + item.size())
          return refuse(400, "Content-Length no válido");
        if (length && *length != n) return refuse(400, "Content-Length con valores distintos");
        length = n;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (iequals_ascii(name, "Transfer-Encoding")) {
      ++codings;
      if (!iequals_ascii(value, "chunked")) return refuse(400, "Transfer-Encoding no admitido");
    }
  }
  const bool chunked = codings > 0;
  if (codings > 1) return refuse(400, "varios Transfer-Encoding");
  if (chunked && length) return refuse(400, "Content-Length y Transfer-Encoding a la vez");
  if (chunked && version == "HTTP/1.0") return refuse(400, "Transfer-Encoding en HTTP/1.0");
  out.body = chunked || (length && *length > 0);
  if (!is_body_method(method)) {
    if (out.body) return refuse(400, "cuerpo en un método que no lo lleva");
  } else if (!chunked && !length) {
    out.add_empty_length = true;
  }
  return out;
}

// One accepted connection as the library's parser reads it: first the head
// that read_head() took and checked, then the rest of the connection, the
// body within its deadline and budget.
class Connection final : public httplib::Stream {
 public:
  enum class Head { ready, idle, refused };

  Connection(socket_t fd, const ServerOptions& options, const std::atomic<socket_t>& listener,
             std::chrono::microseconds read_timeout, std::chrono::microseconds write_timeout)
      : fd_(fd), options_(options), listener_(listener), read_timeout_(read_timeout), write_timeout_(write_timeout) {
    address_of(true, peer_ip_, peer_port_);
    address_of(false, local_ip_, local_port_);
  }

  // Waits for the next request and reads its head: idle when none comes
  // (the connection is idle or gone, the server stops), refused when it
  // breaks a rule (answer it with refuse()).
  Head read_head();
  // Answers the refused head and marks the connection for closing.
  void refuse();
  // Whether another request may follow on this connection.
  bool reusable() const { return !broken_ && (!body_ || body_done_); }
  // The view read the whole body.
  void body_done() { body_done_ = true; }
  bool timed_out() const { return timed_out_; }
  // Shuts the socket down and closes it, first dropping for a moment what
  // the client still sends when the connection ends early.
  void close();

  bool is_readable() const override {
    return pos_ < in_.size() || wait(POLLIN, Clock::now() + read_timeout_, true) == Got::ready;
  }
  bool is_writable() const override { return wait(POLLOUT, Clock::now() + write_timeout_, false) == Got::ready; }
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_ip_;
    port = peer_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_ip_;
    port = local_port_;
  }
  socket_t socket() const override { return fd_; }

 private:
  enum class Got { ready, timeout, stopped, error };

  // Polls for `events` until `until`, in short slices so that a stopping
  // server (its listening socket closed) is noticed when `stoppable`.
  Got wait(short events, Clock::time_point until, bool stoppable) const {
    for (;;) {
      if (stoppable && listener_.load() == INVALID_SOCKET) return Got::stopped;
      const auto now = Clock::now();
      if (now >= until) return Got::timeout;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1);
      pollfd p{fd_, events, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kWaitSlice).count()));
      if (rc > 0) return Got::ready;  // data, room, hang-up or error: the next call tells which
      if (rc < 0 && errno != EINTR) return Got::error;
    }
  }

  Head refuse_with(int status, std::string reason) {
    refusal_ = status;
    static const auto logger = log::get("vel.http");
    logger->info("Petición de {} rechazada ({}): {}", peer_ip_, status, reason);
    return Head::refused;
  }

  Head accept_head(std::size_t length);

  void address_of(bool peer, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if ((peer ? ::getpeername(fd_, sa, &len) : ::getsockname(fd_, sa, &len)) != 0) return;
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (::getnameinfo(sa, len, host, sizeof(host), serv, sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV) != 0) return;
    ip = host;
    port = std::atoi(serv);
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = write(data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  socket_t fd_;
  const ServerOptions& options_;
  const std::atomic<socket_t>& listener_;
  std::chrono::microseconds read_timeout_;
  std::chrono::microseconds write_timeout_;
  std::string peer_ip_;
  int peer_port_ = 0;
  std::string local_ip_;
  int local_port_ = 0;

  // Bytes read from the socket and not yet handed to the parser: the
  // current head (as checked, with any length added) and what followed it.
  std::string in_;
  std::size_t pos_ = 0;
  Clock::time_point body_deadline_{};
  std::size_t body_received_ = 0;
  bool body_ = false;
  bool body_done_ = false;
  bool broken_ = false;
  bool timed_out_ = false;
  bool linger_ = false;
  int refusal_ = 0;
};

Connection::Head Connection::read_head() {
  in_.erase(0, pos_);
  pos_ = 0;
  body_ = body_done_ = timed_out_ = false;
  refusal_ = 0;
  const auto start = Clock::now();
  const auto idle_until = start + std::chrono::seconds(options_.keep_alive_timeout_seconds);
  const auto deadline = start + options_.head_timeout;
  std::size_t scanned = 0;  // bytes already searched for the end of the head
  std::size_t checked = 0;  // bytes already checked for stray CR, LF and NUL
  for (;;) {
    // Blank lines before a request line are ignored.
    while (in_.size() >= 2 && in_[0] == '\r' && in_[1] == '\n') {
      in_.erase(0, 2);
      scanned = checked = 0;
    }
    // Only the head is checked: the bytes after its blank line are the body
    // (or the next request), which may hold anything.
    const auto end = in_.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
    const std::size_t head_bytes = end == std::string::npos ? in_.size() : end + 4;
    // A line end other than CRLF would leave the end of the head unseen.
    for (; checked < head_bytes; ++checked) {
      const char c = in_[checked];
      if (c == '\r' && checked + 1 == in_.size()) break;  // its LF may be on its way
      if (c == '\0' || (c == '\r' && in_[checked + 1] != '\n') || (c == '\n' && (checked == 0 || in_[checked - 1] != '\r')))
        return refuse_with(400, "fin de línea que no es CRLF o byte nulo en la cabecera");
    }
    if (end != std::string::npos) {
      if (end + 4 > options_.max_header_bytes)
        return refuse_with(431, "cabecera de más de " + std::to_string(options_.max_header_bytes) + " bytes");
      return accept_head(end + 4);
    }
    scanned = in_.size();
    if (in_.size() >= options_.max_header_bytes)
      return refuse_with(431, "cabecera de más de " + std::to_string(options_.max_header_bytes) + " bytes");
    if (in_.size() > kMaxRequestLine && in_.find("\r\n") == std::string::npos)
      return refuse_with(414, "línea de petición demasiado larga");

    const bool started = !in_.empty();
    const auto until = started ? std::min(deadline, Clock::now() + read_timeout_) : std::min(idle_until, deadline);
    const Got got = wait(POLLIN, until, true);
    if (got == Got::ready) {
      char buf[kRecvChunk];
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n > 0) {
        in_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return Head::idle;  // the client closed, or the connection failed
    }
    if (got != Got::timeout || !started) return Head::idle;
    timed_out_ = true;
    return refuse_with(408, "la cabecera no llegó a tiempo");
  }
}

Connection::Head Connection::accept_head(std::size_t length) {
  const HeadCheck check = check_head(std::string_view(in_).substr(0, length), options_.max_header_lines);
  if (check.status != 0) return refuse_with(check.status, check.reason);
  // No length at all means no body; said out loud, the library agrees.
  if (check.add_empty_length) in_.insert(length - 2, "Content-Length: 0\r\n");
  body_ = check.body;
  body_deadline_ = Clock::now() + options_.body_timeout;
  body_received_ = 0;
  return Head::ready;
}

ssize_t Connection::read(char* ptr, size_t size) {
  if (pos_ < in_.size()) {
    const std::size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  if (size == 0) return 0;
  in_.clear();
  pos_ = 0;
  const std::size_t budget = options_.max_request_bytes + kDrainAllowance;
  if (broken_ || body_received_ >= budget) {
    broken_ = true;
    return -1;
  }
  for (;;) {
    const Got got = wait(POLLIN, std::min(body_deadline_, Clock::now() + read_timeout_), true);
    if (got != Got::ready) {
      broken_ = true;
      timed_out_ = got == Got::timeout;
      return -1;
    }
    // Small reads (the parser's line reader takes one byte at a time) go
    // through the buffer.
    const std::size_t room = budget - body_received_;
    const bool direct = size >= kRecvChunk;
    if (!direct) in_.resize(std::min(kRecvChunk, room));
    const ssize_t n = direct ? ::recv(fd_, ptr, std::min(size, room), 0) : ::recv(fd_, in_.data(), in_.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      in_.clear();
      broken_ = true;
      return n == 0 ? 0 : -1;
    }
    body_received_ += static_cast<std::size_t>(n);
    if (direct) return n;
    in_.resize(static_cast<std::size_t>(n));
    return read(ptr, size);
  }
}

ssize_t Connection::write(const char* ptr, size_t size) {
  const auto until = Clock::now() + write_timeout_;
  for (;;) {
    const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (wait(POLLOUT, until, false) != Got::ready) return -1;
  }
}

void Connection::refuse() {
  const std::string body = message_for_status(refusal_);
  write_all("HTTP/1.1 " + std::to_string(refusal_) + " " + reason_phrase(refusal_) +
            "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body);
  broken_ = true;
  linger_ = true;
}

void Connection::close() {
  if (linger_ || !reusable()) {
    ::shutdown(fd_, SHUT_WR);
    const auto until = Clock::now() + kLingerTime;
    std::size_t dropped = 0;
    char buf[kRecvChunk];
    while (dropped < kLingerBytes && wait(POLLIN, until, true) == Got::ready) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      dropped += static_cast<std::size_t>(n);
    }
  }
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
}

// The connection the current worker serves, for the adapter below.
thread_local Connection* current_connection = nullptr;

class GuardedServer final : public httplib::Server {
 public:
  explicit GuardedServer(const ServerOptions& options) : options_(options) {}

  // Linux takes a new backlog from a second listen() on a listening socket
  // (the library listens with its compiled-in 5).
  bool apply_backlog() { return ::listen(svr_sock_, std::max(1, options_.listen_backlog)) == 0; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    Connection conn(sock, options_, svr_sock_,
                    std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_),
                    std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_));
    current_connection = &conn;
    bool ok = true;
    const std::size_t max_requests = std::max<std::size_t>(1, options_.keep_alive_max_count);
    for (std::size_t served = 0; served < max_requests && svr_sock_ != INVALID_SOCKET; ++served) {
      const Connection::Head head = conn.read_head();
      if (head == Connection::Head::idle) break;
      if (head == Connection::Head::refused) {
        conn.refuse();
        break;
      }
      bool closed = false;
      ok = process_request(conn, served + 1 == max_requests, closed, nullptr);
      if (!ok || closed || !conn.reusable()) break;
    }
    current_connection = nullptr;
    conn.close();
    return ok;
  }

  const ServerOptions& options_;
};

}  // namespace

struct Server::Impl {
  Handler handler;
  ServerOptions options;
  GuardedServer svr{options};
  Counters counters;
  int port = 0;
  bool bound = false;
  std::thread thread;
  std::atomic<bool> serving{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> thread_done{false};
  std::mutex stop_mutex;

  void handle(const httplib::Request& hreq, httplib::Response& hres, const httplib::ContentReader* reader);
};

void Server::Impl::handle(const httplib::Request& hreq, httplib::Response& hres,
                          const httplib::ContentReader* reader) {
  static const auto logger = log::get("vel.http");
  RawRequest raw;
  raw.method = hreq.method;
  raw.target = hreq.target;
  raw.remote_addr = hreq.remote_addr;
  std::string stashed;
  for (const auto& [name, value] : hreq.headers) {
    if (iequals_ascii(name, kStashedContentType)) {
      stashed = value;
    } else if (is_token(name) && !is_httplib_pseudo_header(name)) {
      raw.headers.add(name, value);
    }
  }
  if (!stashed.empty()) raw.headers.set("Content-Type", stashed);

  Response resp;
  if (reader != nullptr) {
    // A body that cannot be accepted is still read to its end (up to the
    // overall cap), so the client receives the answer instead of a reset.
    const std::size_t keep = carries_files(raw.method, raw.headers) ? options.max_request_bytes
                                                                     : options.request.max_body_bytes + 1;
    std::size_t total = 0;
    bool over_cap = false;
    const bool ok = (*reader)([&](const char* data, std::size_t n) {
      total += n;
      if (total > options.max_request_bytes) {
        over_cap = true;
        return false;
      }
      if (raw.body.size() < keep) raw.body.append(data, std::min(n, keep - raw.body.size()));
      return true;
    });
    if (!ok) {
      // The rest of the body is not read: the connection cannot carry
      // another request.
      const bool late = current_connection != nullptr && current_connection->timed_out();
      const int status = (over_cap || hres.status == 413) ? 413 : late ? 408 : 400;
      resp = Response::text(message_for_status(status), status);
      resp.headers.set("Connection", "close");
      to_httplib(resp, hres);
      return;
    }
    if (current_connection != nullptr) current_connection->body_done();
  }

  try {
    Request req = build_request(std::move(raw), options.request);
    try {
      resp = handler(req);
    } catch (const BadRequest& e) {
      resp = Response::text(e.what(), 400);
    } catch (const std::exception& e) {
      log::error_exc(logger, "Error no controlado en " + req.method + " " + req.path, e);
      resp = Response::text(std::string(kServerError), 500);
    }
  } catch (const BadRequest& e) {
    resp = Response::text(e.what(), 400);
  }
  try {
    to_httplib(resp, hres);
  } catch (const std::exception& e) {
    log::error_exc(logger, "Respuesta no válida", e);
    hres = httplib::Response();
    Response fallback = Response::text(std::string(kServerError), 500);
    to_httplib(fallback, hres);
  }
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  if (options.threads == 0) throw ServerError("El servidor necesita al menos un hilo de trabajo.");
  impl_->handler = std::move(handler);
  impl_->options = options;
  Impl* impl = impl_.get();
  httplib::Server& svr = impl->svr;

  svr.new_task_queue = [impl] { return new WorkerPool(impl->options.threads, impl->counters); };
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_max_count(options.keep_alive_max_count);
  svr.set_keep_alive_timeout(options.keep_alive_timeout_seconds);
  svr.set_payload_max_length(options.max_request_bytes);
  // SO_REUSEADDR only: a restart may reuse a port in TIME_WAIT, but a second
  // process can never listen on a port that is still in use (SO_REUSEPORT
  // would let it, silently sharing the connections).
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });

  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The request object httplib passes here is its own mutable local.
    auto& r = const_cast<httplib::Request&>(req);
    r.headers.erase(kStashedContentType);
    auto it = r.headers.find("Content-Type");
    if (it != r.headers.end() && starts_with_ci(it->second, "multipart/")) {
      std::string original = it->second;
      r.headers.erase("Content-Type");
      r.headers.emplace("Content-Type", "application/octet-stream");
      r.headers.emplace(kStashedContentType, std::move(original));
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Errors httplib answers by itself (bad request line, body over the cap...)
  // get a short Spanish text; the application's own error responses pass.
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (res.has_header(kAppResponse)) {
      res.headers.erase(kAppResponse);
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.set_content(message_for_status(res.status), "text/plain; charset=utf-8");
    // A body the library refused unread ends the connection.
    if (current_connection != nullptr && !current_connection->reusable()) res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  }));
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.headers.clear();
    res.set_content(std::string(kServerError), "text/plain; charset=utf-8");
  });

  // Every path and method goes to the one handler; the router decides.
  const std::string any = R"([\s\S]*)";
  const auto plain = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res, nullptr); };
  const auto with_body = [impl](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) { impl->handle(req, res, &reader); };
  svr.Get(any, plain);
  svr.Options(any, plain);
  svr.Post(any, with_body);
  svr.Put(any, with_body);
  svr.Patch(any, with_body);
  svr.Delete(any, with_body);
}

Server::~Server() { stop(); }

int Server::bind(const std::string& host, int port) {
  int bound = -1;
  if (port == 0) {
    bound = impl_->svr.bind_to_any_port(host);
  } else if (impl_->svr.bind_to_port(host, port)) {
    bound = port;
  }
  if (bound <= 0) {
    throw ServerError("No se puede escuchar en " + host + ":" + std::to_string(port) +
                      ": el puerto ya está en uso o la dirección no es válida.");
  }
  if (!impl_->svr.apply_backlog()) {
    log::get("vel.http")->warn("No se pudo ampliar la cola de conexiones pendientes a {}",
                               impl_->options.listen_backlog);
  }
  impl_->port = bound;
  impl_->bound = true;
  return bound;
}

void Server::serve() {
  if (!impl_->bound) throw ServerError("El servidor no está escuchando en ningún puerto (falta bind).");
  impl_->serving = true;
  if (!impl_->stopping) impl_->svr.listen_after_bind();
  impl_->serving = false;
}

void Server::start_in_thread() {
  if (!impl_->bound) throw ServerError("El servidor no está escuchando en ningún puerto (falta bind).");
  if (impl_->thread.joinable()) return;
  impl_->thread_done = false;
  impl_->thread = std::thread([this] {
    serve();
    impl_->thread_done = true;
  });
  while (!impl_->svr.is_running() && !impl_->thread_done) std::this_thread::yield();
}

void Server::stop() {
  std::lock_guard lock(impl_->stop_mutex);
  impl_->stopping = true;
  // A serve() that has begun but not yet entered httplib's loop would miss
  // the stop; wait for it to get there.
  while (impl_->serving && !impl_->svr.is_running()) std::this_thread::yield();
  impl_->svr.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int Server::port() const { return impl_->port; }

Server::Stats Server::stats() const {
  return {impl_->counters.workers.load(), impl_->counters.busy.load(), impl_->counters.queued.load()};
}

}  // namespace vel::core::http
