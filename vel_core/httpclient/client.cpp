/*
 * Sends HTTP requests through libcurl and turns failures into Error values whose text leaves out
 * the URL's query. The Client methods build a Request, send() merges in the default headers and
 * hands it to a Transport, and CurlTransport, the default one, drives it to the end. The libcurl
 * callbacks fill an Exchange that lives on the stack of perform(), which also reads it to enforce
 * the write and read limits. One transport reuses a single handle, so its requests share cookies
 * and connections and run one at a time.
 */
#include "vel_core/httpclient/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "vel_core/log.h"
#include "vel_core/text.h"

namespace vel::core::httpclient {

namespace {

using Clock = std::chrono::steady_clock;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 can be as plain char.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Also takes off the line end that libcurl leaves on each header line.
std::string trim_ascii(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool same_name(std::string_view a, std::string_view b) { return lower_ascii(a) == lower_ascii(b); }

std::string address_for_message(std::string_view url) {
  const std::string r = redact(url);
  return r.empty() ? std::string("(sin dirección)") : r;
}

std::string compose_what(const std::string& description, std::string_view method, std::string_view url) {
  if (method.empty() && url.empty()) return description;
  std::string out = description + " (";
  if (!method.empty()) out += std::string(method) + " ";
  out += address_for_message(url) + ")";
  return out;
}

// What one exchange collects through libcurl's callbacks.
struct Exchange {
  Response response;
  std::size_t received = 0;       // answer bytes, headers included, of the current request
  Clock::time_point last_read{};  // when bytes last arrived
  bool prepared = false;          // connected (or reused) and about to send
  Clock::time_point prepared_at{};
};

// Returning anything but size * n would make libcurl abort the transfer. Updating last_read is
// what pushes the read deadline in perform() forward.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  x->response.body.append(data, size * n);
  x->received += size * n;
  x->last_read = Clock::now();
  return size * n;
}

// Names are stored in lower case because Response::header() looks them up that way: "Content-Type:
// text/html" becomes "content-type" with "text/html". A repeated field keeps only its last value,
// and the blank line that ends the head has no colon and is skipped.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::string_view line(data, size * n);
  x->received += line.size();
  x->last_read = Clock::now();
  if (line.starts_with("HTTP/")) {
    x->response.headers.clear();  // a new answer (after a redirect or an interim 100)
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    x->response.headers[lower_ascii(trim_ascii(line.substr(0, colon)))] = trim_ascii(line.substr(colon + 1));
  }
  return size * n;
}

// libcurl calls this once the connection is ready and before it sends a request, again for each
// redirect it follows. The count restarts so that the bytes of a redirect's answer are not taken
// for an answer to the next request.
int on_prereq(void* user, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(user);
  x->prepared = true;
  x->prepared_at = Clock::now();
  x->received = 0;
  return CURL_PREREQFUNC_OK;
}

// Sorts only failures of the transfer itself. An answer of 404 is CURLE_OK here and becomes an
// error only in raise_for_status(). Codes not listed, such as a failed name lookup or a refused
// connection, count as connection errors.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_FILESIZE_EXCEEDED:
      return ErrorKind::protocol;
    default:
      return ErrorKind::connection;
  }
}

// Must run before the first handle is created; call_once covers transports constructed on several
// threads at once.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Keeps one easy handle, which holds the cookies, inside one multi handle, which holds the open
// connections. Settings persist on the easy handle between requests, so perform() must overwrite
// whatever an earlier request may have left there.
class CurlTransport final : public Transport {
 public:
  CurlTransport() {
    global_init();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) {
      // The destructor does not run when a constructor throws, so whichever handle was created is
      // freed here.
      release();
      throw Error(ErrorKind::connection, "no se pudo iniciar el cliente HTTP");
    }
    // Starts the in-memory cookie store of the handle, once: the handle is
    // never reset (curl_easy_reset would drop this setting without freeing
    // it), so every option below is set again on every request instead.
    curl_easy_setopt(easy_, CURLOPT_COOKIEFILE, "");
    // Keeps libcurl from using signals for its timeouts, which would not work in a program with
    // several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // gzip and deflate only: a cpp-httplib server encodes Brotli at its
    // slowest setting, which made large sync pages spend most of their time
    // compressing.
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    // The callbacks are fixed for the life of the handle; perform() supplies the Exchange they
    // write to on each request.
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, on_prereq);
  }
  ~CurlTransport() override { release(); }
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // Throws Error when no complete answer is obtained, but returns an answer of any status. The
  // lock is held for the whole exchange, so a second caller waits until the first has finished.
  Response perform(const Request& request, const Options& options) override {
    const Timeouts& t = options.timeouts;
    std::unique_lock lock(mutex_, std::defer_lock);
    // A pool limit of zero or less means waiting for the handle without a limit.
    if (t.pool.count() > 0) {
      if (!lock.try_lock_for(t.pool))
        throw Error(ErrorKind::timeout, "tiempo de espera agotado esperando la conexión", request.method, request.url);
    } else {
      lock.lock();
    }

    Exchange x;
    curl_slist* headers = nullptr;
    // libcurl takes "Name;" as a field to send with an empty value, whereas "Name:" would remove
    // the field instead.
    for (const auto& [name, value] : request.headers)
      headers = curl_slist_append(headers, (name + (value.empty() ? ";" : ": " + value)).c_str());
    // Stops libcurl from adding "Expect: 100-continue" to larger bodies and waiting for the
    // interim answer.
    headers = curl_slist_append(headers, "Expect:");
    struct SlistFree {
      curl_slist* l;
      ~SlistFree() { curl_slist_free_all(l); }
    } free_headers{headers};

    // Every per-request option is set each time (see the constructor).
    CURL* h = easy_;
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
    // Zero means different things to libcurl here: its default limit for connecting, but no limit
    // at all for the total.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(t.total.count()));
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &x);

    const std::string method = request.method.empty() ? std::string("GET") : request.method;
    // Clears the method name left by an earlier request; otherwise a GET after a PUT would go out
    // as PUT.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      // HTTPGET first drops the state of an earlier POST. It also switches NOBODY off, so NOBODY
      // has to be set after it.
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
      // The explicit size lets the body contain zero bytes. libcurl does not copy POSTFIELDS, so
      // request.body must stay unchanged until the handle is detached. Other methods, such as PUT,
      // are sent as a POST under another name.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // The multi interface returns control between steps, which lets the loop below apply the write
    // and read limits itself.
    curl_multi_add_handle(multi_, h);
    // Declared after the header list, the Exchange and the lock, so it is destroyed first: the
    // handle is detached before the memory it points to goes and before another thread can use it.
    // This also holds when the loop throws.
    struct Detach {
      CURLM* m;
      CURL* e;
      ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{multi_, h};

    // GET and HEAD never hand their body to libcurl, so nothing is awaited and they count as sent
    // on the first pass after the connection is ready.
    const std::size_t to_send = (method == "GET" || method == "HEAD") ? 0 : request.body.size();
    bool sent = false;
    Clock::time_point sent_at{};
    for (;;) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) throw Error(ErrorKind::connection, curl_multi_strerror(mc), method, request.url);
      // No transfer is running any more, whether it succeeded or failed; the result is read after
      // the loop.
      if (running == 0) break;

      const auto now = Clock::now();
      if (x.prepared) {
        if (!sent) {
          curl_off_t up = 0;
          curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
          // A body of 5000 bytes counts as sent once 5000 are uploaded, or earlier if the server
          // already answers. The write limit covers the whole upload from prepared_at, not the
          // pause between two chunks.
          if (static_cast<std::size_t>(up) >= to_send || x.received > 0) {
            sent = true;
            sent_at = now;
          } else if (t.write.count() > 0 && now - x.prepared_at > t.write) {
            throw Error(ErrorKind::timeout, "tiempo de espera agotado al enviar la petición", method, request.url);
          }
        }
        if (sent && t.read.count() > 0) {
          // The read limit bounds silence, not the whole answer: with 5 seconds, bytes arriving
          // every 4 seconds never trip it. Taking the later time matters because last_read is
          // still at the clock's epoch before the first byte.
          const auto since = std::max(sent_at, x.last_read);
          if (now - since > t.read)
            throw Error(ErrorKind::timeout, "tiempo de espera agotado al leer la respuesta", method, request.url);
        }
      }
      // Returns early on socket activity and after 20 ms at the latest, so a passed limit is
      // noticed soon even when nothing arrives.
      curl_multi_poll(multi_, nullptr, 0, 20, nullptr);
    }

    // The return code of curl_multi_perform covers only the multi handle; the outcome of the
    // transfer itself arrives as a message.
    CURLcode code = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
    if (code != CURLE_OK) {
      std::string description;
      // libcurl reports the connect and total limits with the same code, so whether the connection
      // was ready decides the wording.
      if (code == CURLE_OPERATION_TIMEDOUT)
        description = x.prepared ? "tiempo de espera total agotado" : "tiempo de espera agotado al conectar";
      else
        description = std::string("fallo de la petición: ") + curl_easy_strerror(code);
      throw Error(kind_of(code), description, method, request.url);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &x.response.status);
    // The string belongs to the handle, so it is copied into the response at once. After redirects
    // it is the last URL requested.
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    x.response.url = effective ? effective : request.url;
    // The explicit move is needed because a member of a local object is not moved from implicitly
    // on return.
    return std::move(x.response);
  }

 private:
  // Serves the destructor and a constructor that failed halfway, hence the null checks.
  void release() noexcept {
    if (multi_) curl_multi_cleanup(multi_);
    if (easy_) curl_easy_cleanup(easy_);
    multi_ = nullptr;
    easy_ = nullptr;
  }

  // Guards both handles; it is a timed mutex so that the pool limit can end the wait.
  std::timed_mutex mutex_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
};

std::shared_ptr<spdlog::logger> logger() { return log::get("vel_core.httpclient"); }

}  // namespace

std::string_view kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::timeout:
      return "timeout";
    case ErrorKind::connection:
      return "connection";
    case ErrorKind::status:
      return "status";
    case ErrorKind::protocol:
      return "protocol";
  }
  return "?";
}

// The base class is initialised before the members, so compose_what() still sees the description
// before it is moved away.
Error::Error(ErrorKind kind, std::string description, std::string_view method, std::string_view url, long status)
    : std::runtime_error(compose_what(description, method, url)),
      kind_(kind),
      status_(status),
      description_(std::move(description)),
      url_(url.empty() ? std::string() : redact(url)) {}

// A missing field and one with an empty value both give an empty string.
std::string Response::header(std::string_view name) const {
  const auto it = headers.find(lower_ascii(name));
  return it == headers.end() ? std::string() : it->second;
}

// Returns the response itself so that calls can be chained; the reference must not outlive a
// temporary response.
const Response& Response::raise_for_status() const {
  if (!ok()) throw Error(ErrorKind::status, "respuesta HTTP " + std::to_string(status), {}, url, status);
  return *this;
}

nlohmann::json Response::json() const {
  // With exceptions turned off, invalid or empty input yields a discarded value, which is then
  // reported as Error instead of the JSON library's own exception.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) throw Error(ErrorKind::protocol, "la respuesta no es JSON válido", {}, url);
  return j;
}

std::shared_ptr<Transport> curl_transport() { return std::make_shared<CurlTransport>(); }

// Clients given the same transport share what it holds; without one, a client gets its own, with
// no cookies.
Client::Client(Options options, std::shared_ptr<Transport> transport)
    : options_(std::move(options)), transport_(transport ? std::move(transport) : curl_transport()) {}

Response Client::get(std::string_view url, const Params& query, const Headers& headers) const {
  return send({.method = "GET", .url = with_query(url, query), .headers = headers});
}

Response Client::post_json(std::string_view url, const nlohmann::json& body, const Headers& headers) const {
  Headers h = headers;
  // Added to the request's own headers, so in send() it displaces a default Content-Type.
  h.emplace_back("Content-Type", "application/json");
  return send({.method = "POST", .url = std::string(url), .headers = std::move(h), .body = body.dump()});
}

Response Client::post_form(std::string_view url, const Params& fields, const Headers& headers) const {
  Headers h = headers;
  h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return send({.method = "POST", .url = std::string(url), .headers = std::move(h), .body = encode_params(fields)});
}

Response Client::send(Request request) const {
  // The request's own fields win over the defaults of the same name.
  Headers merged;
  for (const auto& d : options_.default_headers) {
    // Names are compared without regard to case: a request with "accept" drops a default "Accept".
    // Repeated names within the request all stay.
    const bool overridden = std::any_of(request.headers.begin(), request.headers.end(),
                                        [&](const auto& h) { return same_name(h.first, d.first); });
    if (!overridden) merged.push_back(d);
  }
  merged.insert(merged.end(), request.headers.begin(), request.headers.end());
  request.headers = std::move(merged);

  // Taken before the transport is called, so the logged time includes any wait for its lock.
  const auto start = Clock::now();
  const auto ms = [&] { return std::chrono::duration_cast<Millis>(Clock::now() - start).count(); };
  try {
    Response r = transport_->perform(request, options_);
    // Only the origin is logged, which keeps paths and queries out of the log.
    logger()->debug("{} {} -> {} ({} ms)", request.method, origin(request.url), r.status, ms());
    return r;
  } catch (const Error& e) {
    logger()->debug("{} {} -> {}: {} ({} ms)", request.method, origin(request.url), kind_name(e.kind()),
                    e.description(), ms());
    throw;
  }
}

std::string redact(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.append(authority);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

std::string origin(std::string_view url) {
  const std::string r = redact(url);
  const auto scheme = r.find("://");
  if (scheme == std::string::npos) return {};
  return r.substr(0, r.find('/', scheme + 3));
}

std::string encode_params(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += text::percent_encode_component(name) + "=" + text::percent_encode_component(value);
  }
  return out;
}

// The parameters go before the fragment: "/a?x=1#f" with y=2 gives "/a?x=1&y=2#f".
std::string with_query(std::string_view url, const Params& params) {
  std::string out(url);
  if (params.empty()) return out;
  const auto hash = out.find('#');
  std::string fragment;
  if (hash != std::string::npos) {
    fragment = out.substr(hash);
    out.resize(hash);
  }
  // A zero character stands for no separator, needed when the URL already ends in "?" or "&".
  const char sep = out.find('?') == std::string::npos ? '?' : (out.back() == '?' || out.back() == '&' ? '\0' : '&');
  if (sep) out += sep;
  return out + encode_params(params) + fragment;
}

}  // namespace vel::core::httpclient
