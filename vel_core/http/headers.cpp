/*
 * Keeps HTTP headers as an ordered list of name and value pairs, where a name may appear more than
 * once. Lookups compare names without regard to ASCII case and scan from the front. Both writing
 * methods refuse names that are not tokens and strip line breaks from values, so a stored field
 * cannot spill into another header line.
 */
#include "vel_core/http/headers.h"

#include <algorithm>
#include <stdexcept>

namespace vel::core::http {

namespace {

// Works on ASCII alone, so the result does not depend on the locale.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void check_name(std::string_view name) {
  if (!is_token(name)) throw std::invalid_argument("Nombre de cabecera HTTP no válido: " + std::string(name));
}

}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

// Unwanted characters are dropped, not replaced or refused: "a\r\nb" becomes "ab". A line break
// left in would end the header and start another.
std::string sanitize_header_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  }
  return out;
}

Headers::Headers(std::initializer_list<Field> fields) {
  for (const auto& [name, value] : fields) add(name, value);
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (iequals_ascii(n, name)) return v;
  }
  return std::nullopt;
}

std::string Headers::value(std::string_view name, std::string_view fallback) const {
  // The fallback is for an absent header; one present with an empty value gives "".
  auto v = get(name);
  return v ? *v : std::string(fallback);
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (iequals_ascii(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::has(std::string_view name) const { return get(name).has_value(); }

void Headers::set(std::string_view name, std::string_view value) {
  // Checking first means a bad name throws before the existing fields are removed.
  check_name(name);
  // Removes each field of that name, in any case, so the new one stands alone and moves to the
  // end.
  remove(name);
  fields_.emplace_back(std::string(name), sanitize_header_value(value));
}

void Headers::add(std::string_view name, std::string_view value) {
  check_name(name);
  // Existing fields of the same name stay, and get() keeps returning the earliest.
  fields_.emplace_back(std::string(name), sanitize_header_value(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals_ascii(f.first, name); });
}

}  // namespace vel::core::http
