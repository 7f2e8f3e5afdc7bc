#pragma once
// A bound parameter or a result cell: null, 64-bit integer, double (never for
// money), text, blob or boolean.
//
// Reading is lenient only where nothing can be lost: as_int64() also accepts a
// boolean, as_bool() an integer 0 or 1 (SQLite keeps booleans as 0/1) and
// as_double() an integer. Any other mismatch, and reading a null, raises
// DataError.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vel::core::db {

struct Blob {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

class Value {
 public:
  enum class Kind : std::uint8_t { null, int64, real, text, blob, boolean };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(std::nullopt_t) noexcept {}
  Value(bool v) noexcept : v_(v) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t>)
  Value(T v) : v_(to_int64(v)) {}
  Value(double v) noexcept : v_(v) {}
  Value(std::string v) noexcept : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Blob v) noexcept : v_(std::move(v)) {}
  template <class T>
  Value(const std::optional<T>& v) : Value() {
    if (v) *this = Value(*v);
  }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return v_.index() == 0; }

  std::int64_t as_int64() const;
  double as_double() const;
  bool as_bool() const;
  const std::string& as_text() const;
  const Blob& as_blob() const;

  // Direct access for code that has already checked kind().
  const std::string* text_if() const noexcept { return std::get_if<std::string>(&v_); }
  const std::int64_t* int_if() const noexcept { return std::get_if<std::int64_t>(&v_); }

  bool operator==(const Value&) const = default;

 private:
  template <class T>
  static std::int64_t to_int64(T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (v > static_cast<T>(std::numeric_limits<std::int64_t>::max())) throw_unsigned_range();
    }
    return static_cast<std::int64_t>(v);
  }
  [[noreturn]] static void throw_unsigned_range();

  std::variant<std::monostate, std::int64_t, double, std::string, Blob, bool> v_;
};

// "null", "int64", "real", "text", "blob", "boolean".
std::string_view kind_name(Value::Kind kind) noexcept;

// The parameters of one statement, in placeholder order. A view: it does not
// own the values, which must outlive the call (a braced list or a vector
// passed straight to execute/query does).
class Params {
 public:
  Params() noexcept = default;
  // The list's array lives until the end of the full expression, which is
  // as long as the call it is passed to: the pattern GCC warns about is
  // keeping a Params beyond that, which the class is not meant for.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
  Params(std::initializer_list<Value> list) noexcept : data_(list.begin()), size_(list.size()) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  Params(const std::vector<Value>& values) noexcept : data_(values.data()), size_(values.size()) {}
  Params(std::span<const Value> values) noexcept : data_(values.data()), size_(values.size()) {}

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const Value& operator[](std::size_t i) const noexcept { return data_[i]; }
  const Value* begin() const noexcept { return data_; }
  const Value* end() const noexcept { return data_ + size_; }

 private:
  const Value* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vel::core::db
