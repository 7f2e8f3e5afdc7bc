#pragma once
// Exception types shared by the domain services and the screens.
#include <exception>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vel::core {

// Invalid data, with user-readable messages per field and for the record as a
// whole (kept under the key "__all__"). Fields keep the order in which they
// were first given.
class ValidationError : public std::exception {
 public:
  static constexpr std::string_view kNonField = "__all__";
  using Messages = std::vector<std::string>;

  ValidationError() = default;
  // A message about the record as a whole.
  explicit ValidationError(std::string message);
  // A message about one field; an empty field name means the whole record.
  ValidationError(std::string field, std::string message);
  // Messages by field, in the map's key order.
  explicit ValidationError(const std::map<std::string, Messages>& by_field);

  void add(std::string_view field, std::string message);
  // Appends the other error's messages, field by field.
  void merge(const ValidationError& other);

  bool has(std::string_view field) const;
  // The field's messages; empty when it has none.
  const Messages& messages(std::string_view field) const;
  const Messages& non_field_messages() const { return messages(kNonField); }
  // Every field with messages, "__all__" included, in first-given order.
  std::vector<std::string> fields() const;
  bool empty() const noexcept { return entries_.empty(); }

  // "campo: mensaje; campo: otro mensaje; mensaje del registro".
  const char* what() const noexcept override { return summary_.c_str(); }
  // {"campo": ["mensaje", ...], ...}
  nlohmann::json to_json() const;

 private:
  void rebuild_summary();

  std::vector<std::pair<std::string, Messages>> entries_;
  std::string summary_;
};

void to_json(nlohmann::json& j, const ValidationError& e);

// A domain service refusing an operation, with a Spanish message for the user.
class DomainError : public std::runtime_error {
 public:
  explicit DomainError(const std::string& message) : std::runtime_error(message) {}
  // The message exactly as given.
  std::string message() const { return what(); }
};

// The requested record or page does not exist (HTTP 404).
class NotFound : public std::runtime_error {
 public:
  static constexpr int status = 404;
  explicit NotFound(const std::string& message = {}) : std::runtime_error(message) {}
};

// The user may not do this (HTTP 403).
class PermissionDenied : public std::runtime_error {
 public:
  static constexpr int status = 403;
  explicit PermissionDenied(const std::string& message = {}) : std::runtime_error(message) {}
};

}  // namespace vel::core
