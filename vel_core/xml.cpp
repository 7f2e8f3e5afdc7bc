/*
 * Walks the document once from left to right, keeping a position and a stack of open elements
 * instead of building a tree. The main loop picks a handler from the characters at the position,
 * and each handler leaves the position just past what it consumed. Start tags push a frame, text
 * and CDATA go to the top frame, and end tags pop it and decide what to keep: the earliest
 * matching text, or the children of matching elements. Malformed input ends the pass with an
 * exception.
 */
#include "vel_core/xml.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace vel::core::xml {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Zero, surrogates and values above 0x10FFFF are refused, so the bytes added are always valid
// UTF-8. For example, 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) throw ParseError("referencia de carácter no válida");
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Character data with its references decoded; only the predefined entities.
void decode_into(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      if (s[i] == '<') throw ParseError("'<' fuera de una etiqueta");
      out += s[i++];
      continue;
    }
    const auto end = s.find(';', i);
    // The distance counts from the ampersand, so up to 11 characters may stand between it and the
    // semicolon.
    if (end == std::string_view::npos || end - i > 12) throw ParseError("referencia sin terminar");
    const std::string_view ref = s.substr(i + 1, end - i - 1);
    if (ref == "lt")
      out += '<';
    else if (ref == "gt")
      out += '>';
    else if (ref == "amp")
      out += '&';
    else if (ref == "quot")
      out += '"';
    else if (ref == "apos")
      out += '\'';
    else if (ref.size() > 1 && ref[0] == '#') {
      // Only a lower-case x marks hexadecimal: "#xE9" gives 14 * 16 + 9 = 233, the same code point
      // as "#233".
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) throw ParseError("referencia de carácter vacía");
      std::uint32_t cp = 0;
      for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9')
          d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
          d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
          d = c - 'A' + 10;
        if (d < 0) throw ParseError("referencia de carácter no válida");
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        // Checked at each digit, so cp stays small enough for the next multiplication to fit in 32
        // bits.
        if (cp > 0x10FFFF) throw ParseError("referencia de carácter no válida");
      }
      append_utf8(out, cp);
    } else {
      throw ParseError("entidad no permitida: " + std::string(ref));
    }
    i = end + 1;
  }
}

std::string_view local_of(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// An element whose end tag is still to come. The order is its place among the start tags, and
// children is filled only when records are being collected.
struct Frame {
  std::string name;
  std::string text;
  std::size_t order = 0;
  bool has_child = false;
  std::vector<std::pair<std::string, std::string>> children{};
};

class Reader {
 public:
  Reader(std::string_view doc, std::string_view target) : d_(doc), target_(target) {}
  Reader(std::string_view doc, std::string_view target, std::vector<Children>* records)
      : d_(doc), target_(target), records_(records) {}

  std::optional<std::string> run() {
    if (d_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    bool root_seen = false;
    while (pos_ < d_.size()) {
      if (d_[pos_] != '<') {
        const auto next = d_.find('<', pos_);
        const std::string_view chunk = d_.substr(pos_, next == std::string_view::npos ? next : next - pos_);
        if (stack_.empty()) {
          for (char c : chunk)
            if (!is_space(c)) throw ParseError("texto fuera del elemento raíz");
        } else if (!stack_.back().has_child) {
          decode_into(stack_.back().text, chunk);
        } else {
          std::string ignored;
          // Text after a child is not kept, but it is still decoded so that a bad reference there
          // fails the document.
          decode_into(ignored, chunk);
        }
        pos_ += chunk.size();
        continue;
      }
      const std::string_view rest = d_.substr(pos_);
      if (rest.starts_with("<?")) {
        skip_past("?>");
      } else if (rest.starts_with("<!--")) {
        skip_past("-->");
      } else if (rest.starts_with("<![CDATA[")) {
        if (stack_.empty()) throw ParseError("CDATA fuera del elemento raíz");
        const auto end = d_.find("]]>", pos_ + 9);
        if (end == std::string_view::npos) throw ParseError("CDATA sin terminar");
        // CDATA is appended as it stands, without decoding: "&amp;" inside it stays five
        // characters. The 9 is the length of the opening mark.
        if (!stack_.back().has_child) stack_.back().text.append(d_.substr(pos_ + 9, end - pos_ - 9));
        pos_ = end + 3;
      } else if (rest.starts_with("<!DOCTYPE")) {
        if (root_seen || !stack_.empty()) throw ParseError("DOCTYPE fuera de lugar");
        skip_doctype();
      } else if (rest.starts_with("</")) {
        end_tag();
      } else {
        if (stack_.empty() && root_seen) throw ParseError("más de un elemento raíz");
        root_seen = true;
        start_tag();
      }
    }
    if (!root_seen) throw ParseError("documento sin elemento raíz");
    if (!stack_.empty()) throw ParseError("elemento sin cerrar: " + stack_.back().name);
    return found_;
  }

 private:
  void skip_past(std::string_view end) {
    const auto at = d_.find(end, pos_ + 2);
    if (at == std::string_view::npos) throw ParseError("declaración sin terminar");
    pos_ = at + end.size();
  }

  // Skipped unread, the internal subset included.
  void skip_doctype() {
    int brackets = 0;
    char quote = 0;
    // A ">" ends the declaration only outside quotes and square brackets, so one inside a quoted
    // identifier or the internal subset is passed over.
    for (std::size_t i = pos_ + 9; i < d_.size(); ++i) {
      const char c = d_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        pos_ = i + 1;
        return;
      }
    }
    throw ParseError("DOCTYPE sin terminar");
  }

  // Advances i to the delimiter after the name. The result is a view into the document, not a
  // copy.
  std::string_view name_at(std::size_t& i) const {
    const std::size_t start = i;
    while (i < d_.size() && !is_space(d_[i]) && d_[i] != '/' && d_[i] != '>' && d_[i] != '=') ++i;
    if (i == start) throw ParseError("nombre vacío");
    return d_.substr(start, i - start);
  }

  void skip_spaces(std::size_t& i) const {
    while (i < d_.size() && is_space(d_[i])) ++i;
  }

  void start_tag() {
    std::size_t i = pos_ + 1;
    const std::string_view name = name_at(i);
    for (;;) {
      skip_spaces(i);
      if (i >= d_.size()) throw ParseError("etiqueta sin terminar");
      if (d_[i] == '>' || (d_[i] == '/' && i + 1 < d_.size() && d_[i + 1] == '>')) break;
      name_at(i);  // attribute name
      skip_spaces(i);
      if (i >= d_.size() || d_[i] != '=') throw ParseError("atributo sin valor");
      ++i;
      skip_spaces(i);
      if (i >= d_.size() || (d_[i] != '"' && d_[i] != '\'')) throw ParseError("valor de atributo sin comillas");
      // The search is for the same quote that opened the value, so ">" and the other kind of quote
      // may appear inside it.
      const auto close = d_.find(d_[i], i + 1);
      if (close == std::string_view::npos) throw ParseError("valor de atributo sin terminar");
      std::string ignored;
      // The value is decoded only to reject a bad reference or a "<" in it.
      decode_into(ignored, d_.substr(i + 1, close - i - 1));
      i = close + 1;
    }
    // Set before the empty-element return below, so an empty child also ends its parent's text:
    // with "x", an empty child and then "y", only "x" is kept.
    if (!stack_.empty()) stack_.back().has_child = true;
    const std::size_t order = count_++;
    if (d_[i] == '/') {
      pos_ = i + 2;  // an empty element has no text
      return;
    }
    pos_ = i + 1;
    stack_.push_back({std::string(name), {}, order, false});
  }

  void end_tag() {
    std::size_t i = pos_ + 2;
    const std::string_view name = name_at(i);
    skip_spaces(i);
    if (i >= d_.size() || d_[i] != '>') throw ParseError("etiqueta de cierre sin terminar");
    // Full names are compared, prefix included; prefixes are stripped only when matching the
    // target.
    if (stack_.empty() || stack_.back().name != name) throw ParseError("etiqueta de cierre inesperada");
    // Taken off the stack first, so that the top is the parent in the steps below.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (records_ != nullptr) {
      if (!stack_.empty() && local_of(stack_.back().name) == target_)
        stack_.back().children.emplace_back(std::string(local_of(f.name)), f.text);
      if (local_of(f.name) == target_) records_->push_back(std::move(f.children));
    } else if (local_of(f.name) == target_ && !f.text.empty() && (!found_ || f.order < found_order_)) {
      found_ = std::move(f.text);
      found_order_ = f.order;
    }
    pos_ = i + 1;
  }

  // Both views must outlive the reader, which does not copy them.
  std::string_view d_;
  std::string_view target_;
  std::size_t pos_ = 0;
  std::size_t count_ = 0;
  std::vector<Frame> stack_;
  // Null selects the search for the first text; otherwise records go to the caller's vector and
  // found_ stays empty.
  std::vector<Children>* records_ = nullptr;
  std::optional<std::string> found_;
  std::size_t found_order_ = 0;
};

}  // namespace

// The whole document is read even after a match, so an error further on still throws.
std::optional<std::string> first_element_text(std::string_view document, std::string_view local_name) {
  return Reader(document, local_name).run();
}

// An exception discards the records gathered so far, so the caller never gets a partial list.
std::vector<Children> elements_children(std::string_view document, std::string_view local_name) {
  std::vector<Children> records;
  Reader(document, local_name, &records).run();
  return records;
}

}  // namespace vel::core::xml
