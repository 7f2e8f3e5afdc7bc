#pragma once
// HTTP header fields: names compared without regard to case, several values
// per name kept in order. No value ever carries CR, LF or NUL: they are
// stripped on the way in, so no caller can split a header or inject another.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vel::core::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields);

  // The first value of the field, or nothing.
  std::optional<std::string> get(std::string_view name) const;
  // The first value, or `fallback`.
  std::string value(std::string_view name, std::string_view fallback = {}) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool has(std::string_view name) const;

  // Replaces every field of that name. A name that is not an HTTP token
  // throws std::invalid_argument (names come from code, never from input).
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// True for an RFC 9110 token (the characters allowed in a header name).
bool is_token(std::string_view s);
// The value without CR, LF and NUL.
std::string sanitize_header_value(std::string_view value);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace vel::core::http
