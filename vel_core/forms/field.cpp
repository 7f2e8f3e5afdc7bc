/*
 * Turns submitted form input into typed values and refuses bad input with ValidationError. The
 * path is Field::clean(): what read() gathered goes through to_value(), then validate(), and, when
 * not empty, through check() and the extra validators. Field types override the steps they need;
 * to_value() throws at its first problem, while check() appends to a list that is thrown as one
 * error. Each check() reads the value as the type its own to_value() returns, so the two must
 * change together. format() and choices() go the other way, giving stored values and options as
 * text.
 */
#include "vel_core/forms/field.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "vel_core/datetime.h"
#include "vel_core/forms/messages.h"
#include "vel_core/text.h"
#include "vel_core/uuid.h"

namespace vel::core::forms {

namespace {

// The one-argument ValidationError files the message under kNonField. [[noreturn]] lets
// ChoiceField::to_value() end in a catch block without a return.
[[noreturn]] void refuse(std::string message) { throw ValidationError(std::move(message)); }

// Replaces the first "{value}" only, 7 being the length of that token; a custom message without it
// passes unchanged. The inserted text is not scanned again, so a submitted "{value}" stays
// literal.
std::string replace_value(std::string text, std::string_view value) {
  if (auto at = text.find("{value}"); at != std::string::npos) text.replace(at, 7, value);
  return text;
}

// Code points of valid UTF-8; a broken sequence reads as U+FFFD.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  // The loop takes each length from the lead byte alone, so it relies on decode_lossy() having
  // replaced broken sequences. For "ñ" (C3 B1) len is 2, C3 & 1F gives 3, and 3 shifted by 6 with
  // 31 added gives F1.
  const std::string clean = text::decode_lossy(s);
  for (std::size_t i = 0; i < clean.size();) {
    const auto c = static_cast<unsigned char>(clean[i]);
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len && i + k < clean.size(); ++k) cp = (cp << 6) | (clean[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The branch is chosen by the exact alternative held, so a bool is never printed as an integer.
// "True" and "False" are texts that NullBooleanField::to_value() reads back. The last branch takes
// whatever is left and calls dump(), so a new alternative without that method needs its own
// branch.
std::string format_value(const orm::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "True" : "False";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, Decimal>) {
          return x.to_string();
        } else if constexpr (std::is_same_v<T, Date>) {
          return x.iso();
        } else if constexpr (std::is_same_v<T, TimeOfDay>) {
          return x.hm();
        } else if constexpr (std::is_same_v<T, Instant>) {
          return x.iso();
        } else if constexpr (std::is_same_v<T, Uuid>) {
          return x.str();
        } else {
          return x.dump();
        }
      },
      v.base());
}

// ---------------------------------------------------------------- e-mail

bool is_atext(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-!#$%&'*+/=?^_`{}|~").find(c) != std::string_view::npos;
}

// Accepts a quoted form and a plain dotted one. Inside quotes a backslash lets the next ASCII byte
// through unless it is NUL, LF or CR, so an escaped space passes while a bare space, tab or quote
// is refused. A lone quote character is too short for the first form and fails the second.
bool valid_user(std::string_view u) {
  if (u.size() >= 2 && u.front() == '"' && u.back() == '"') {
    for (std::size_t i = 1; i + 1 < u.size(); ++i) {
      const auto c = static_cast<unsigned char>(u[i]);
      if (c == '\\') {
        // A backslash right before the closing quote has nothing to escape. In the five bytes
        // "ab\" it sits at i = 3, and 3 + 2 >= 5 refuses the text.
        if (i + 2 >= u.size()) return false;
        const auto e = static_cast<unsigned char>(u[++i]);
        if (e == 0 || e == 0x0A || e == 0x0D || e > 0x7F) return false;
        continue;
      }
      if (c == 0 || c == 0x09 || c == 0x0A || c == 0x0D || c == 0x20 || c == '"' || c > 0x7F) return false;
    }
    return true;
  }
  // Dot-atom: runs of atext joined by single dots.
  if (u.empty() || u.front() == '.' || u.back() == '.') return false;
  char prev = 0;
  for (char c : u) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!is_atext(c)) {
      return false;
    }
    prev = c;
  }
  return true;
}

bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Letters outside ASCII, as the domain rules read them.
bool wide(char32_t c) { return c >= 0xA1 && c <= 0xFFFF; }

bool label_chars(const std::vector<char32_t>& l, bool digits) {
  return std::all_of(l.begin(), l.end(),
                     [&](char32_t c) { return ascii_alpha(c) || wide(c) || c == '-' || (digits && ascii_alnum(c)); });
}

bool valid_tld(const std::vector<char32_t>& l) {
  if (l.empty() || l.front() == '-' || l.back() == '-') return false;
  // The plain form takes no digits. "xn--p1ai" fails here because of its 1 and is accepted by the
  // punycode test below, whereas "c1" is refused by both.
  if (l.size() >= 2 && l.size() <= 63 && label_chars(l, false)) return true;
  // Punycode: xn-- and 1 to 59 ASCII letters or digits.
  if (l.size() < 5 || l.size() > 63) return false;
  auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  if (lower(l[0]) != 'x' || lower(l[1]) != 'n' || l[2] != '-' || l[3] != '-') return false;
  return std::all_of(l.begin() + 4, l.end(), ascii_alnum);
}

bool valid_domain_name(std::string_view domain) {
  // Starting with one empty label makes the count one more than the dots: "a..b" gives three
  // labels, the middle one empty and refused by the loop. A trailing dot leaves an empty last
  // label, which valid_tld() refuses.
  std::vector<std::vector<char32_t>> labels(1);
  for (char32_t c : code_points(domain)) {
    if (c == '.') {
      labels.emplace_back();
    } else {
      labels.back().push_back(c);
    }
  }
  if (labels.size() < 2) return false;
  for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
    const auto& l = labels[i];
    // The limit of 63 counts code points as typed, not UTF-8 bytes. Digits are allowed in these
    // labels, unlike in a plain last one.
    if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-' || !label_chars(l, true)) return false;
  }
  return valid_tld(labels.back());
}

bool valid_literal(std::string_view domain) {
  if (domain.size() < 3 || domain.front() != '[' || domain.back() != ']') return false;
  const std::string ip(domain.substr(1, domain.size() - 2));
  const bool chars = std::all_of(ip.begin(), ip.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  });
  // inet_pton() reads up to the first NUL, so the character test must come first to keep text
  // hidden behind one from passing. It also refuses IPv6 zone suffixes, since "%" is not in the
  // set.
  if (!chars) return false;
  // Sixteen bytes hold an IPv6 address, the larger of the two forms; the parsed bytes themselves
  // are not used.
  unsigned char buf[16];
  return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

// ---------------------------------------------------------------- numbers

// A whole number with blanks around, an optional sign and possibly
// a trailing "." with zeros only ("12.0", "12.").
std::optional<std::int64_t> parse_integer(std::string_view raw) {
  std::string s(raw);
  // The last point is cut off only when nothing but zeros and then blanks follow it: "12.0" and
  // "12. " become "12", while "12.5" keeps its point and fails the digit test. "1.0.0" loses just
  // its last part and is refused as well.
  if (auto dot = s.rfind('.'); dot != std::string::npos) {
    std::size_t i = dot + 1;
    while (i < s.size() && s[i] == '0') ++i;
    if (text::strip(s.substr(i)).empty()) s.erase(dot);
  }
  s = text::strip(s);
  std::string_view v = s;
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // from_chars() accepts a minus but no plus, so only the minus is put back. Parsing it together
  // with the digits lets -9223372036854775808 through, whose magnitude alone would not fit; a
  // number out of range sets ec and yields nullopt.
  std::string digits = (negative ? "-" : "") + std::string(v);
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return out;
}

// One zero fewer than the places goes between the point and the 1: 1 gives "0.1" and 3 gives
// "0.001".
std::string step_for(int decimal_places) {
  if (decimal_places <= 0) return "1";
  return "0." + std::string(static_cast<std::size_t>(decimal_places - 1), '0') + "1";
}

}  // namespace

bool is_valid_email(std::string_view value) {
  if (value.empty() || text::length(value) > 320) return false;
  // Splitting at the last "@" lets a quoted user part contain one: "a@b"@example.com has the user
  // "a@b", quotes included.
  const auto at = value.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view user = value.substr(0, at);
  const std::string_view domain = value.substr(at + 1);
  if (!valid_user(user)) return false;
  // An exact, lower-case exception; valid_domain_name() would refuse it for having a single label.
  if (domain == "localhost") return true;
  return valid_domain_name(domain) || valid_literal(domain);
}

// Looks at the leading bytes only, so it recognises the format a file announces, not whether the
// rest decodes. On input shorter than a signature, substr(0, n) returns what there is and the
// comparison simply fails.
bool has_image_signature(std::string_view b) {
  auto starts = [&](std::string_view sig) { return b.substr(0, sig.size()) == sig; };
  // The two TIFF marks contain a NUL and so carry an explicit length; built from the bare literal,
  // the second would shrink to "MM" and match any file starting with those letters.
  if (starts("\xFF\xD8\xFF") || starts("\x89PNG\r\n\x1A\n") || starts("GIF87a") || starts("GIF89a") || starts("BM") ||
      starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)))
    return true;
  // RIFF is a container that other formats, such as WAV, also use, so the name at bytes 8 to 11
  // decides. The size test must precede substr(8, 4), which throws when its start lies past the
  // end.
  if (starts("RIFF") && b.size() >= 12 && b.substr(8, 4) == "WEBP") return true;
  // HEIF and AVIF files have a box size in bytes 0 to 3, "ftyp" at 4 and the major brand at 8. MP4
  // video shares this layout but carries other brands, so "ftyp" alone is not enough.
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") {
    const std::string_view brand = b.substr(8, 4);
    for (std::string_view known : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1", "avif", "avis"})
      if (brand == known) return true;
  }
  return false;
}

// ---------------------------------------------------------------- Field

Field& Field::set_message(std::string code, std::string text) {
  messages_.insert_or_assign(std::move(code), std::move(text));
  return *this;
}

// The fallback serves only when set_message() stored nothing for the code; a stored empty text
// still counts as an override.
std::string Field::message(std::string_view code, std::string_view fallback) const {
  auto it = messages_.find(code);
  return it == messages_.end() ? std::string(fallback) : it->second;
}

void Field::fail(std::string_view code, std::string_view fallback) const { refuse(message(code, fallback)); }

Submitted Field::read(const http::MultiDict& data, const http::Files& files, std::string_view name) const {
  (void)files;
  Submitted s;
  // Keeps a name sent with an empty value apart from a name not sent at all, a difference that
  // BooleanField uses. All values are kept because MultipleChoiceField needs more than the last.
  s.present = data.contains(name);
  if (s.present) s.values = data.get_all(name);
  return s;
}

// The order matters. A malformed value throws in to_value() and so is not reported as missing, and
// an empty optional value returns without reaching check() or the validators, which therefore need
// not handle null.
orm::Value Field::clean(const Submitted& s, const orm::Value& initial) const {
  orm::Value v = to_value(s, initial);
  validate(v);
  if (!is_empty(v)) {
    std::vector<std::string> errors;
    check(v, errors);
    // Validators run even when check() has complained, so the user gets all these messages at
    // once. No field name is passed in, so they are filed under kNonField.
    for (const auto& validator : validators) {
      if (auto m = validator(v)) errors.push_back(std::move(*m));
    }
    if (!errors.empty()) {
      ValidationError e;
      for (auto& m : errors) e.add(ValidationError::kNonField, std::move(m));
      throw e;
    }
  }
  return v;
}

std::vector<std::string> Field::format(const orm::Value& v) const {
  if (v.is_null()) return {};
  return {format_value(v)};
}

// false and 0 are not empty. An empty JSON array is, which makes a required MultipleChoiceField
// fail when nothing was picked.
bool Field::is_empty(const orm::Value& v) const {
  if (v.is_null()) return true;
  if (v.is<std::string>()) return v.as<std::string>().empty();
  if (v.is<nlohmann::json>()) {
    const auto& j = v.as<nlohmann::json>();
    return (j.is_array() || j.is_object()) && j.empty();
  }
  return false;
}

void Field::validate(const orm::Value& v) const {
  if (required && is_empty(v)) fail("required", msg::kRequired);
}

// ---------------------------------------------------------------- text

CharField::CharField(std::size_t max_length, Widget w) : Field(std::move(w)), max_length(max_length) {}

void CharField::add_widget_attrs(Attrs& attrs) const {
  if (max_length > 0 && !widget.is_hidden()) attrs.set_default("maxlength", std::to_string(max_length));
}

orm::Value CharField::to_value(const Submitted& s, const orm::Value&) const {
  std::string v = s.last();
  if (strip) v = text::strip(v);
  // Tested after stripping, so with strip on a text of blanks alone also gives empty_value.
  if (v.empty()) return empty_value;
  return orm::Value(std::move(v));
}

void CharField::check(const orm::Value& v, std::vector<std::string>& errors) const {
  const std::string& s = v.as<std::string>();
  // The byte count is a cheap first test that spares most strings the character count; it relies
  // on text::length() never exceeding the bytes. With a limit of 5, "ñandú" has 7 bytes, is then
  // counted as 5 characters and passes.
  if (max_length > 0 && s.size() > max_length) {
    if (const std::size_t n = text::length(s); n > max_length) errors.push_back(msg::max_length(max_length, n));
  }
  if (s.find('\0') != std::string::npos) errors.emplace_back(msg::kNullCharacters);
}

void EmailField::check(const orm::Value& v, std::vector<std::string>& errors) const {
  // The format message comes first, and the length check still runs, so a malformed and overlong
  // address gets both.
  if (!is_valid_email(v.as<std::string>())) errors.push_back(message("invalid", msg::kInvalidEmail));
  CharField::check(v, errors);
}

void SlugField::check(const orm::Value& v, std::vector<std::string>& errors) const {
  const std::string& s = v.as<std::string>();
  // Bytes of accented letters lie outside the ASCII ranges, so "año" is refused.
  const bool ok = std::all_of(s.begin(), s.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '_'; });
  if (!ok) errors.push_back(message("invalid", msg::kInvalidSlug));
  CharField::check(v, errors);
}

// ---------------------------------------------------------------- numbers

IntegerField::IntegerField(std::optional<std::int64_t> min, std::optional<std::int64_t> max)
    : Field(Widget::number_input()), min_value(min), max_value(max) {}

void IntegerField::add_widget_attrs(Attrs& attrs) const {
  // The bounds go only on a number input; with another widget, check() still enforces them on the
  // server.
  if (widget.control() != Widget::Control::input || widget.input_type() != "number") return;
  if (min_value) attrs.set_default("min", std::to_string(*min_value));
  if (max_value) attrs.set_default("max", std::to_string(*max_value));
}

orm::Value IntegerField::to_value(const Submitted& s, const orm::Value&) const {
  const std::string raw = s.last();
  // Only a truly empty text means no value. Blanks alone reach parse_integer(), which finds no
  // digits, and are refused as invalid.
  if (raw.empty()) return {};
  auto i = parse_integer(raw);
  if (!i) fail("invalid", msg::kInvalidInteger);
  return orm::Value(*i);
}

void IntegerField::check(const orm::Value& v, std::vector<std::string>& errors) const {
  const std::int64_t i = v.as<std::int64_t>();
  if (max_value && i > *max_value) errors.push_back(msg::max_value(std::to_string(*max_value)));
  if (min_value && i < *min_value) errors.push_back(msg::min_value(std::to_string(*min_value)));
}

DecimalField::DecimalField(int max_digits, int decimal_places)
    : Field(Widget::number_input()), max_digits(max_digits), decimal_places(decimal_places) {}

void DecimalField::add_widget_attrs(Attrs& attrs) const {
  if (widget.control() != Widget::Control::input || widget.input_type() != "number") return;
  if (min_value) attrs.set_default("min", min_value->to_string());
  if (max_value) attrs.set_default("max", max_value->to_string());
  // Without a digit limit check() does not count decimals, so the browser is told to accept any
  // step; otherwise the step matches decimal_places, 2 giving "0.01".
  attrs.set_default("step", max_digits > 0 ? step_for(decimal_places) : "any");
}

orm::Value DecimalField::to_value(const Submitted& s, const orm::Value&) const {
  const std::string raw = s.last();
  if (raw.empty()) return {};
  // Decimal::parse() refuses surrounding blanks, so they are stripped here.
  auto d = Decimal::parse(text::strip(raw));
  if (!d) fail("invalid", msg::kInvalidNumber);
  return orm::Value(*d);
}

void DecimalField::check(const orm::Value& v, std::vector<std::string>& errors) const {
  const Decimal& d = v.as<Decimal>();
  if (max_digits > 0) {
    // Counted on the normalized value: with 5 digits and 2 decimals, 1.500 passes as 1.5, while
    // 1234.5 fails because only 5 - 2 = 3 digits may stand before the point.
    if (auto m = d.check_column(max_digits, decimal_places)) errors.push_back(std::move(*m));
  }
  if (max_value && d > *max_value) errors.push_back(msg::max_value(max_value->to_string()));
  if (min_value && d < *min_value) errors.push_back(msg::min_value(min_value->to_string()));
}

// ---------------------------------------------------------------- dates and times

orm::Value DateField::to_value(const Submitted& s, const orm::Value&) const {
  const std::string raw = s.last();
  if (raw.empty()) return {};
  auto d = Date::parse_iso(text::strip(raw));
  if (!d) fail("invalid", msg::kInvalidDate);
  return orm::Value(*d);
}

orm::Value TimeField::to_value(const Submitted& s, const orm::Value&) const {
  const std::string raw = s.last();
  if (raw.empty()) return {};
  auto t = TimeOfDay::parse_hm(text::strip(raw));
  if (!t) fail("invalid", msg::kInvalidTime);
  return orm::Value(*t);
}

// ---------------------------------------------------------------- booleans

orm::Value BooleanField::to_value(const Submitted& s, const orm::Value&) const {
  // Browsers leave an unticked checkbox out of the request, so an absent name means false rather
  // than null.
  return orm::Value(s.present && checkbox_value(s.last()));
}

// Replaces the base test because false is not empty: here required means the box must be ticked.
void BooleanField::validate(const orm::Value& v) const {
  if (required && !(v.is<bool>() && v.as<bool>())) fail("required", msg::kRequired);
}

orm::Value NullBooleanField::to_value(const Submitted& s, const orm::Value&) const {
  const std::string v = s.last();
  if (v == "True" || v == "true" || v == "2") return orm::Value(true);
  if (v == "False" || v == "false" || v == "3") return orm::Value(false);
  // Any other text, an absent value included, becomes null without an error.
  return {};
}

// ---------------------------------------------------------------- choices

ChoiceField::ChoiceField(std::vector<Choice> options, Widget w) : Field(std::move(w)), options(std::move(options)) {}

bool ChoiceField::valid_value(std::string_view v) const {
  return std::any_of(options.begin(), options.end(), [&](const Choice& c) { return c.value == v; });
}

orm::Value ChoiceField::to_value(const Submitted& s, const orm::Value&) const {
  const std::string raw = s.last();
  // Returns before the options are consulted, so a blank choice needs no entry in options; whether
  // it is allowed is left to validate().
  if (raw.empty()) return empty_value;
  // Passing "{value}" to the default message keeps the token in it, so default and custom texts go
  // through the same substitution. It is built early because both refusals below use it.
  const std::string refusal = replace_value(message("invalid_choice", msg::invalid_choice("{value}")), raw);
  if (!valid_value(raw)) refuse(refusal);
  if (!coerce) return orm::Value(raw);
  // A listed value that coerce cannot convert gets the same message as an unlisted one, so its
  // exception does not reach the caller.
  try {
    return coerce(raw);
  } catch (const std::exception&) {
    refuse(refusal);
  }
}

MultipleChoiceField::MultipleChoiceField(std::vector<Choice> options, Widget w)
    : Field(std::move(w)), options(std::move(options)) {}

std::vector<std::string> MultipleChoiceField::format(const orm::Value& v) const {
  std::vector<std::string> out;
  if (v.is<nlohmann::json>() && v.as<nlohmann::json>().is_array()) {
    for (const auto& item : v.as<nlohmann::json>())
      out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  }
  return out;
}

orm::Value MultipleChoiceField::to_value(const Submitted& s, const orm::Value&) const {
  nlohmann::json chosen = nlohmann::json::array();
  // The first unlisted value ends the whole field with an error. Listed ones are kept in the order
  // sent, repeats included, and no values at all give an empty array.
  for (const std::string& v : s.values) {
    if (!std::any_of(options.begin(), options.end(), [&](const Choice& c) { return c.value == v; }))
      refuse(replace_value(message("invalid_choice", msg::invalid_choice("{value}")), v));
    chosen.push_back(v);
  }
  return orm::Value(std::move(chosen));
}

// ---------------------------------------------------------------- references

ReferenceField::ReferenceField(const orm::Meta* target, Widget w) : Field(std::move(w)), target_(target) {}

// Models are compared by the address of their Meta, not by label; a null target accepts a query on
// any model. The test precedes the assignments, so a refused query leaves the field as it was.
ReferenceField& ReferenceField::set_query(orm::QuerySet query) {
  if (target_ != nullptr && &query.meta() != target_)
    throw std::invalid_argument("La consulta es de " + query.meta().label + ", no de " + target_->label);
  query_ = std::move(query);
  // Fixed options win over a query in choices() and offered(), so they are cleared here for the
  // new query to take effect; set_options() clears the query in turn.
  options_.reset();
  return *this;
}

ReferenceField& ReferenceField::set_options(std::vector<Choice> options) {
  options_ = std::move(options);
  query_.reset();
  return *this;
}

ReferenceField& ReferenceField::set_label(std::function<std::string(const orm::Record&)> label) {
  label_ = std::move(label);
  return *this;
}

// The query is read on each call, so the list follows the stored rows. With neither options nor a
// query, only the empty label, if set, is returned.
std::vector<Choice> ReferenceField::choices() const {
  std::vector<Choice> out;
  if (empty_label) out.push_back({"", *empty_label});
  if (options_) {
    out.insert(out.end(), options_->begin(), options_->end());
  } else if (query_) {
    for (const auto& r : query_->all()) out.push_back({orm::describe(r->pk_value()), label_ ? label_(*r) : r->str()});
  }
  return out;
}

bool ReferenceField::offered(const Uuid& id) const {
  if (options_) {
    return std::any_of(options_->begin(), options_->end(), [&](const Choice& c) {
      // Values are compared as parsed ids, not as text, and an option that is not an id, such as a
      // blank one, simply does not match.
      auto u = Uuid::parse_lenient(c.value);
      return u && *u == id;
    });
  }
  // With no source of rows nothing is offered, so every submitted id is refused.
  if (!query_) return false;
  // Membership in the offered rows themselves: narrowing the query by the id
  // would be wrong for a query with limits (the limit would apply after it).
  const orm::Value wanted(id);
  for (const auto& row : query_->values_list({"pk"})) {
    if (!row.empty() && row.front() == wanted) return true;
  }
  return false;
}

orm::Value ReferenceField::to_value(const Submitted& s, const orm::Value&) const {
  const std::string raw = s.last();
  if (raw.empty()) return {};
  auto id = Uuid::parse_lenient(raw);
  // A malformed id and one outside the offered rows get the same message. The order matters, since
  // *id may be read only once id is known to hold a value.
  if (!id || !offered(*id)) fail("invalid_choice", msg::kInvalidReference);
  return orm::Value(*id);
}

// ---------------------------------------------------------------- files

FileField::FileField(std::size_t max_name_length) : Field(Widget::file_input()), max_name_length(max_name_length) {}

FileField& FileField::limit_size(std::size_t max_bytes, std::string message) {
  max_bytes_ = max_bytes;
  too_large_ = std::move(message);
  return *this;
}

Submitted FileField::read(const http::MultiDict& data, const http::Files& files, std::string_view name) const {
  (void)data;
  Submitted s;
  s.file = files.get(name);
  s.present = s.file != nullptr;
  return s;
}

orm::Value FileField::to_value(const Submitted& s, const orm::Value& initial) const {
  // For a required field this means an edit without a new upload still passes validate(), because
  // the stored name is not empty.
  if (s.file == nullptr) {
    // No new file: an edit keeps the stored one.
    if (initial.is<std::string>() && !initial.as<std::string>().empty()) return initial;
    return {};
  }
  const http::UploadedFile& f = *s.file;
  if (f.filename.empty()) fail("invalid", msg::kNoFile);
  if (max_name_length > 0) {
    if (const std::size_t n = text::length(f.filename); n > max_name_length)
      refuse(msg::file_name_length(max_name_length, n));
  }
  if (f.size() == 0) fail("empty", msg::kEmptyFile);
  // The content hook runs before the size and extension tests, and the first failure ends the
  // method: an oversized file that is not an image is reported by ImageField as an invalid image.
  check_content(f);
  if (max_bytes_ && f.size() > *max_bytes_) refuse(too_large_);
  if (!allowed_extensions.empty()) {
    const auto dot = f.filename.rfind('.');
    // Only the part after the last point counts, in lower case: "foto.JPG" gives "jpg" and a name
    // without a point gives an empty text. Entries in allowed_extensions must therefore be lower
    // case and without the point.
    const std::string ext = dot == std::string::npos ? std::string() : text::lower(f.filename.substr(dot + 1));
    if (std::find(allowed_extensions.begin(), allowed_extensions.end(), ext) == allowed_extensions.end()) {
      std::string allowed;
      for (const auto& a : allowed_extensions) allowed += (allowed.empty() ? "" : ", ") + a;
      refuse(msg::extension_not_allowed(ext, allowed));
    }
  }
  // The value holds just the client's file name; the bytes stay in the Submitted file.
  return orm::Value(f.filename);
}

void ImageField::add_widget_attrs(Attrs& attrs) const {
  if (widget.control() == Widget::Control::file) attrs.set_default("accept", "image/*");
}

void ImageField::check_content(const http::UploadedFile& file) const {
  // A custom is_image replaces the signature test altogether rather than adding to it.
  const bool ok = is_image ? is_image(file) : has_image_signature(file.bytes);
  if (!ok) fail("invalid_image", msg::kInvalidImage);
}

}  // namespace vel::core::forms
