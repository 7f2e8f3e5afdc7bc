#include "vel_core/text.h"

#include <utf8proc.h>

#include <stdexcept>
#include <vector>

namespace vel::core::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One step of decoding: the code point at the start of the rest of the text and
// the bytes it takes. An ill-formed sequence gives U+FFFD and the length of its
// maximal subpart (the longest prefix that could start a well-formed sequence,
// at least one byte), the replacement practice the Unicode standard recommends.
struct Step {
  char32_t cp;
  std::size_t len;
  bool ok;
};

Step next(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;       // no overlong forms
    if (b0 == 0xED) hi = 0x9F;       // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;       // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;       // nothing above U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) return {kReplacement, j - i, false};
    const auto b = static_cast<unsigned char>(s[j]);
    if (b < lo || b > hi) return {kReplacement, j - i, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, j - i, true};
}

void append(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// `s` itself when it is valid UTF-8, else its lossy decoding kept in `storage`.
std::string_view valid_view(std::string_view s, std::string& storage) {
  if (is_valid_utf8(s)) return s;
  storage = decode_lossy(s);
  return storage;
}

// Code points of `s` transformed by utf8proc (decomposition, case folding...).
std::vector<utf8proc_int32_t> transform(std::string_view s, int options) {
  std::string storage;
  const std::string_view v = valid_view(s, storage);
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(v.data());
  const auto opts = static_cast<utf8proc_option_t>(options);
  std::vector<utf8proc_int32_t> out;
  utf8proc_ssize_t n = utf8proc_decompose(p, static_cast<utf8proc_ssize_t>(v.size()), nullptr, 0, opts);
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n));
    n = utf8proc_decompose(p, static_cast<utf8proc_ssize_t>(v.size()), out.data(), n, opts);
  }
  // The input is valid and the options fixed, so only a text too large for
  // utf8proc can fail here.
  if (n < 0) throw std::length_error(utf8proc_errmsg(n));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

constexpr int kNfd = UTF8PROC_DECOMPOSE | UTF8PROC_STABLE;
constexpr int kNfkd = kNfd | UTF8PROC_COMPAT;

template <class Keep>
std::string encode(const std::vector<utf8proc_int32_t>& cps, Keep keep) {
  std::string out;
  out.reserve(cps.size());
  for (const auto cp : cps) {
    if (keep(cp)) append(out, static_cast<char32_t>(cp));
  }
  return out;
}

// White space: Unicode White_Space plus the ASCII separators U+001C to U+001F.
bool is_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Blanks of the slug rule: ASCII white space, the separators U+001C to U+001F included.
bool is_ascii_blank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

bool is_ascii_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Byte offsets, within the valid text `v`, of the first character that is not
// white space and of the end of the last one; (size, size) when there is none.
std::pair<std::size_t, std::size_t> strip_bounds(std::string_view v) {
  std::size_t first = v.size(), last = 0;
  for (std::size_t i = 0; i < v.size();) {
    const Step st = next(v, i);
    if (!is_space(st.cp)) {
      if (first == v.size()) first = i;
      last = i + st.len;
    }
    i += st.len;
  }
  if (first == v.size()) return {v.size(), v.size()};
  return {first, last};
}

template <class Map>
std::string map_each(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Step st = next(s, i);
    append(out, static_cast<char32_t>(map(static_cast<utf8proc_int32_t>(st.cp))));
    i += st.len;
  }
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Step st = next(s, i);
    if (!st.ok) return false;
    i += st.len;
  }
  return true;
}

std::string decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Step st = next(s, i);
    if (st.ok) {
      out.append(s.substr(i, st.len));
    } else {
      append(out, kReplacement);
    }
    i += st.len;
  }
  return out;
}

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += next(s, i).len;
  return n;
}

std::string cut(std::string_view s, std::size_t n) {
  std::string storage;
  const std::string_view v = valid_view(s, storage);
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < v.size(); ++k) i += next(v, i).len;
  return std::string(v.substr(0, i));
}

std::string nfd(std::string_view s) {
  return encode(transform(s, kNfd), [](utf8proc_int32_t) { return true; });
}

std::string nfkd(std::string_view s) {
  return encode(transform(s, kNfkd), [](utf8proc_int32_t) { return true; });
}

std::string strip_accents(std::string_view s) {
  return encode(transform(s, kNfkd | UTF8PROC_STRIPMARK), [](utf8proc_int32_t) { return true; });
}

std::string ascii_fold(std::string_view s) {
  return encode(transform(s, kNfkd), [](utf8proc_int32_t cp) { return cp < 0x80; });
}

std::string slugify(std::string_view s) {
  const std::string folded = ascii_fold(s);
  std::string out;
  out.reserve(folded.size());
  bool in_run = false;  // inside a run of blanks and hyphens
  for (const char raw : folded) {
    const char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
    if (c == '-' || is_ascii_blank(c)) {
      if (!in_run) out.push_back('-');
      in_run = true;
    } else if (is_ascii_word(c)) {
      out.push_back(c);
      in_run = false;
    }
    // Anything else is removed without breaking a run: "a - . - b" is one run.
  }
  const auto edge = [](char c) { return c == '-' || c == '_'; };
  std::size_t b = 0, e = out.size();
  while (b < e && edge(out[b])) ++b;
  while (e > b && edge(out[e - 1])) --e;
  return out.substr(b, e - b);
}

std::string strip(std::string_view s) {
  std::string storage;
  const std::string_view v = valid_view(s, storage);
  const auto [b, e] = strip_bounds(v);
  return std::string(v.substr(b, e - b));
}

std::string lstrip(std::string_view s) {
  std::string storage;
  const std::string_view v = valid_view(s, storage);
  return std::string(v.substr(strip_bounds(v).first));
}

std::string rstrip(std::string_view s) {
  std::string storage;
  const std::string_view v = valid_view(s, storage);
  const auto [b, e] = strip_bounds(v);
  return std::string(v.substr(0, b == v.size() ? 0 : e));
}

std::string lower(std::string_view s) { return map_each(s, utf8proc_tolower); }

std::string upper(std::string_view s) { return map_each(s, utf8proc_toupper); }

std::string casefold(std::string_view s) {
  return encode(transform(s, UTF8PROC_CASEFOLD), [](utf8proc_int32_t) { return true; });
}

bool iequals(std::string_view a, std::string_view b) { return casefold(a) == casefold(b); }

bool icontains(std::string_view haystack, std::string_view needle) {
  return casefold(haystack).find(casefold(needle)) != std::string::npos;
}

std::string percent_encode(std::string_view s, std::string_view safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    const bool keep = is_ascii_word(ch) || ch == '.' || ch == '-' || ch == '~' ||
                      (b < 0x80 && safe.find(ch) != std::string_view::npos);
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

std::string percent_encode_component(std::string_view s) { return percent_encode(s, ""); }

std::string percent_decode(std::string_view s, bool plus_as_space) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      bytes.push_back(' ');
    } else {
      bytes.push_back(c);
    }
  }
  return decode_lossy(bytes);
}


std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace vel::core::text
