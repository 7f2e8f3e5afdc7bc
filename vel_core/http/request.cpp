/*
 * Turns what a transport received into the Request that views read. build_request drives it: the
 * target is split and decoded, the headers are moved in, and client address, cookies and scheme
 * are then read from them, so that move must come first. The body goes last, to parse_multipart
 * for a POST with a usable boundary, otherwise through the size check and, for url-encoded forms,
 * MultiDict::parse. BadRequest leaves by exception, so no half-filled Request reaches the caller.
 */
#include "vel_core/http/request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "vel_core/text.h"

namespace vel::core::http {

namespace {

constexpr std::string_view kTooLarge = "Los datos enviados son demasiado grandes.";
constexpr std::string_view kBadForm = "El formulario enviado no se puede leer.";

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

// Parameters of a header value such as `form-data; name="a"; filename="b"`:
// the leading value and the name=value pairs (names lower-cased). In quoted
// values only \" and \\ are escapes, so Windows paths keep their backslashes.
struct HeaderValue {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* param(std::string_view name) const {
    for (const auto& [n, v] : params) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

// At the top of each round i stands on a ';' or at the end of the text. Without any ';' i is npos:
// substr takes the whole text as the leading value and the loop never runs.
HeaderValue parse_header_value(std::string_view s) {
  HeaderValue out;
  std::size_t i = s.find(';');
  out.value = std::string(trim_ascii(s.substr(0, i)));
  while (i != std::string_view::npos && i < s.size()) {
    ++i;  // past ';'
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t name_start = i;
    while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
    std::string name(trim_ascii(s.substr(name_start, i - name_start)));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    std::string value;
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      if (i < s.size() && s[i] == '"') {
        ++i;
        // A ';' inside the quotes does not end the parameter. For "a\"b;c" the first backslash is
        // stepped over and the value is a"b;c. Without a closing quote the value runs to the end.
        while (i < s.size() && s[i] != '"') {
          if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) ++i;
          value.push_back(s[i++]);
        }
        if (i < s.size()) ++i;  // closing quote
        while (i < s.size() && s[i] != ';') ++i;
      } else {
        const std::size_t v_start = i;
        while (i < s.size() && s[i] != ';') ++i;
        value = std::string(trim_ascii(s.substr(v_start, i - v_start)));
      }
    }
    if (!name.empty()) out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// The name a browser gives an uploaded file, reduced to a safe base name.
std::string sanitize_filename(std::string_view name) {
  // Both separators count whatever the server's platform: C:\fotos\a.jpg and fotos/a.jpg both
  // become a.jpg, and a name ending in a separator becomes empty.
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F) out.push_back(c);
  }
  out = text::decode_lossy(out);
  // These would name a directory; emptied, they make parse_multipart drop the part.
  if (out == "." || out == "..") out.clear();
  return out;
}

}  // namespace

// ---- MultiDict

std::optional<std::string> MultiDict::get(std::string_view key) const {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return std::nullopt;
}

std::string MultiDict::get(std::string_view key, std::string_view fallback) const {
  auto v = get(key);
  return v ? *v : std::string(fallback);
}

std::vector<std::string> MultiDict::get_all(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool MultiDict::contains(std::string_view key) const {
  return std::any_of(items_.begin(), items_.end(), [&](const Item& i) { return i.first == key; });
}

void MultiDict::add(std::string key, std::string value) { items_.emplace_back(std::move(key), std::move(value)); }

void MultiDict::set(std::string key, std::string value) {
  // Must run before key is moved away. The new pair goes to the end: a=1, b=2, a=3 with a set to 4
  // becomes b=2, a=4.
  remove(key);
  add(std::move(key), std::move(value));
}

void MultiDict::remove(std::string_view key) {
  std::erase_if(items_, [&](const Item& i) { return i.first == key; });
}

std::string MultiDict::urlencode() const {
  std::string out;
  for (const auto& [k, v] : items_) {
    if (!out.empty()) out.push_back('&');
    out += text::percent_encode_component(k);
    out.push_back('=');
    out += text::percent_encode_component(v);
  }
  return out;
}

MultiDict MultiDict::parse(std::string_view text) {
  MultiDict out;
  std::size_t start = 0;
  // The last chunk sets end to text.size(), so start becomes size + 1 and the loop stops. A start
  // equal to the size is still valid for substr and gives an empty chunk.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view chunk = text.substr(start, end - start);
    if (!chunk.empty()) {
      // Splitting comes before decoding, so an encoded "&" or "=" stays inside its value: a=x%26y
      // gives a with x&y. Only the first "=" divides, so a=b=c gives a with b=c.
      const auto eq = chunk.find('=');
      const std::string_view k = chunk.substr(0, eq);
      const std::string_view v = eq == std::string_view::npos ? std::string_view{} : chunk.substr(eq + 1);
      out.add(text::percent_decode(k, true), text::percent_decode(v, true));
    }
    start = end + 1;
  }
  return out;
}

// ---- Files

const UploadedFile* Files::get(std::string_view name) const {
  // The pointer leads into items_, so a later add may invalidate it, as it may those from get_all.
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

std::vector<const UploadedFile*> Files::get_all(std::string_view name) const {
  std::vector<const UploadedFile*> out;
  for (const auto& [n, f] : items_) {
    if (n == name) out.push_back(&f);
  }
  return out;
}

void Files::add(std::string name, UploadedFile file) { items_.emplace_back(std::move(name), std::move(file)); }

// ---- RouteParams

bool RouteParams::has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& p) { return p.first == name; });
}

const std::string& RouteParams::get(std::string_view name) const {
  // Unlike MultiDict::get, the first value of a repeated name wins.
  for (const auto& [n, v] : items_) {
    if (n == name) return v;
  }
  throw std::out_of_range("La ruta no tiene el parámetro " + std::string(name));
}

Uuid RouteParams::uuid(std::string_view name) const {
  auto id = Uuid::parse(get(name));
  if (!id) throw std::invalid_argument("El parámetro " + std::string(name) + " no es un UUID");
  return *id;
}

std::int64_t RouteParams::integer(std::string_view name) const {
  const std::string& v = get(name);
  std::int64_t out = 0;
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // from_chars reports an empty text or a value beyond 64 bits through ec, but stops without error
  // at the first foreign character: for 12a, ptr stands on the a, hence the second test.
  if (ec != std::errc{} || ptr != v.data() + v.size()) {
    throw std::invalid_argument("El parámetro " + std::string(name) + " no es un entero");
  }
  return out;
}

void RouteParams::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

// ---- Request

std::string Request::full_path() const { return query_string.empty() ? raw_path : raw_path + "?" + query_string; }

void Request::set_target(std::string_view target) {
  // The fragment goes first, so a '?' behind '#' starts no query. The raw text is split before
  // decoding, so %3F stays part of the path: /a%20b?x=1#t gives raw_path /a%20b, path "/a b" and
  // query_string x=1.
  if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  const auto q = target.find('?');
  raw_path = std::string(target.substr(0, q));
  query_string = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  path = text::percent_decode(raw_path);
  query = MultiDict::parse(query_string);
}

std::map<std::string, std::string, std::less<>> parse_cookies(const std::vector<std::string>& header_values) {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& header : header_values) {
    std::string_view rest = header;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view chunk = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      const auto eq = chunk.find('=');
      // A chunk without "=" is stored as a value under the empty name, so several of them
      // overwrite one another.
      std::string_view key = eq == std::string_view::npos ? std::string_view{} : trim_ascii(chunk.substr(0, eq));
      std::string_view value = trim_ascii(eq == std::string_view::npos ? chunk : chunk.substr(eq + 1));
      // The length test keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!key.empty() || !value.empty()) out.insert_or_assign(std::string(key), std::string(value));
    }
  }
  return out;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const HeaderValue hv = parse_header_value(content_type);
  // The type is matched without regard to case, but the boundary keeps its case, since the body
  // must match it byte for byte. The 70 character cap is that of the multipart format (RFC 2046).
  if (!iequals_ascii(hv.value, "multipart/form-data")) return std::nullopt;
  const std::string* b = hv.param("boundary");
  if (b == nullptr || b->empty() || b->size() > 70) return std::nullopt;
  return *b;
}

// Walks the body once, with pos just behind a delimiter at the start of each round. Parts are
// stored as they are read, so after a BadRequest fields and files may hold earlier parts.
void parse_multipart(std::string_view body, std::string_view boundary, std::size_t max_field_bytes,
                     MultiDict& fields, Files& files) {
  const std::string delim = "--" + std::string(boundary);
  // The line break before a delimiter belongs to the delimiter, not to the content: with boundary
  // b, hello followed by \r\n--b yields just hello. The first delimiter may open the body and then
  // has no line break.
  const std::string next_delim = "\r\n" + delim;
  const auto bad = [] { return BadRequest(std::string(kBadForm)); };

  std::size_t pos;
  if (body.substr(0, delim.size()) == delim) {
    pos = delim.size();
  } else {
    const auto first = body.find(next_delim);  // after a preamble
    if (first == std::string_view::npos) throw bad();
    pos = first + next_delim.size();
  }

  std::size_t field_bytes = 0;
  for (;;) {
    if (body.substr(pos, 2) == "--") return;  // closing delimiter; the epilogue is ignored
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    // At the very end of the body substr returns an empty view instead of throwing, so a form cut
    // off after a delimiter also ends here.
    if (body.substr(pos, 2) != "\r\n") throw bad();
    pos += 2;

    // Header lines up to the blank line (there may be none at all).
    std::size_t content_start;
    std::string_view header_block;
    if (body.substr(pos, 2) == "\r\n") {
      content_start = pos + 2;
    } else {
      const auto end = body.find("\r\n\r\n", pos);
      if (end == std::string_view::npos) throw bad();
      header_block = body.substr(pos, end - pos);
      content_start = end + 4;
    }
    const auto content_end = body.find(next_delim, content_start);
    if (content_end == std::string_view::npos) throw bad();
    const std::string_view content = body.substr(content_start, content_end - content_start);
    // Moved on before the part's headers are judged, so skipping a part further down lands on the
    // next one.
    pos = content_end + next_delim.size();

    std::optional<HeaderValue> disposition;
    std::string content_type;
    while (!header_block.empty()) {
      const auto eol = header_block.find("\r\n");
      const std::string_view line = header_block.substr(0, eol);
      header_block = eol == std::string_view::npos ? std::string_view{} : header_block.substr(eol + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = trim_ascii(line.substr(0, colon));
      const std::string_view value = trim_ascii(line.substr(colon + 1));
      if (iequals_ascii(name, "Content-Disposition")) {
        disposition = parse_header_value(value);
      } else if (iequals_ascii(name, "Content-Type")) {
        content_type = std::string(value);
      }
    }
    if (!disposition || !iequals_ascii(disposition->value, "form-data")) continue;
    const std::string* name = disposition->param("name");
    if (name == nullptr || name->empty()) continue;

    // The presence of the parameter decides, even when its value is empty. File bytes are stored
    // untouched, while field text passes through decode_lossy.
    if (const std::string* filename = disposition->param("filename")) {
      std::string clean = sanitize_filename(*filename);
      if (clean.empty()) continue;  // an empty file input
      files.add(text::decode_lossy(*name), UploadedFile{std::move(clean), text::decode_lossy(content_type),
                                                        std::string(content)});
    } else {
      // Each field costs its name, its content and 2 bytes, so many empty fields still add up: a
      // with hello adds 1 + 2 + 5 = 8. A total equal to the limit passes; the field that crosses
      // it is refused before it is stored.
      field_bytes += name->size() + 2 + content.size();
      if (field_bytes > max_field_bytes) throw BadRequest(std::string(kTooLarge));
      fields.add(text::decode_lossy(*name), text::decode_lossy(content));
    }
  }
}

std::string client_address(const Headers& headers, std::string_view socket_addr, std::size_t trusted_proxies) {
  if (trusted_proxies == 0) return std::string(socket_addr);
  std::vector<std::string_view> entries;
  // Kept in a named local because entries holds views into these strings.
  const std::vector<std::string> fields = headers.get_all("X-Forwarded-For");
  for (const std::string& field : fields) {
    std::string_view rest = field;
    for (;;) {
      const auto comma = rest.find(',');
      // Empty entries are kept so that positions counted from the right stay true.
      entries.push_back(trim_ascii(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Also keeps the unsigned subtraction below from wrapping. With entries A, B, C and
  // trusted_proxies 2, index 3 - 2 = 1 picks B; with 4 the socket's address is returned.
  if (entries.size() < trusted_proxies) return std::string(socket_addr);
  // A copy, because inet_pton needs a NUL-terminated string and the view may be followed by a
  // comma.
  const std::string candidate(entries[entries.size() - trusted_proxies]);
  unsigned char buf[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, candidate.c_str(), buf) == 1 || ::inet_pton(AF_INET6, candidate.c_str(), buf) == 1)
    return candidate;
  return std::string(socket_addr);
}

bool carries_files(std::string_view method, const Headers& headers) {
  return method == "POST" && multipart_boundary(headers.value("Content-Type")).has_value();
}

Request build_request(RawRequest raw, const RequestPolicy& policy) {
  Request req;
  req.method = std::move(raw.method);
  req.set_target(raw.target);
  req.headers = std::move(raw.headers);
  req.remote_addr = client_address(req.headers, raw.remote_addr, policy.trusted_proxies);
  req.cookies = parse_cookies(req.headers.get_all("Cookie"));

  // TLS on the connection itself settles the scheme without a look at the header. Otherwise the
  // first entry decides, so "https, http" gives https.
  if (raw.tls) {
    req.scheme = "https";
  } else if (policy.trust_forwarded_proto) {
    if (auto proto = req.headers.get("X-Forwarded-Proto")) {
      const std::string_view first = std::string_view(*proto).substr(0, proto->find(','));
      if (trim_ascii(first) == "https") req.scheme = "https";
    }
  }

  const std::string content_type = req.headers.value("Content-Type");
  if (carries_files(req.method, req.headers)) {
    // Dereferenced without a check because carries_files has just found a boundary in the same
    // header.
    const auto boundary = multipart_boundary(content_type);
    parse_multipart(raw.body, *boundary, policy.max_body_bytes, req.form, req.files);
  } else {
    if (raw.body.size() > policy.max_body_bytes) throw BadRequest(std::string(kTooLarge));
    if (req.method == "POST" && starts_with_ci(content_type, "multipart/form-data")) {
      throw BadRequest(std::string(kBadForm));  // multipart without a usable boundary
    }
    // A prefix match, so a trailing "; charset=utf-8" is accepted. The parse must come before the
    // body is moved into req.body.
    if (req.method == "POST" && starts_with_ci(content_type, "application/x-www-form-urlencoded")) {
      req.form = MultiDict::parse(raw.body);
    }
    req.body = std::move(raw.body);
  }
  return req;
}

}  // namespace vel::core::http
