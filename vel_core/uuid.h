#pragma once
// 128-bit identifiers (RFC 9562): UUIDv7 for new records, UUIDv5 for
// deterministic reference rows, and their canonical text form.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vel::core {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID (all zero).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  constexpr const Bytes& bytes() const { return bytes_; }
  constexpr bool is_nil() const { return bytes_ == Bytes{}; }
  // The version nibble (7 for v7, 5 for v5, 0 for nil).
  constexpr int version() const { return bytes_[6] >> 4; }

  // Canonical text: 36 characters, lower-case, hyphenated 8-4-4-4-12.
  std::string str() const;

  // Only the canonical form is accepted: lower-case hex with hyphens in place.
  static std::optional<Uuid> parse(std::string_view text);
  // For import files: also upper-case hex, and the 32-hex form without hyphens.
  static std::optional<Uuid> parse_lenient(std::string_view text);

  // Time-ordered UUIDv7: 48-bit Unix milliseconds, then a 42-bit counter
  // (rand_a and the top of rand_b) seeded randomly for each new millisecond
  // and incremented within it, then 32 fresh random bits. Ids generated in
  // one process are strictly increasing, across threads too, even when the
  // system clock steps back. Reads the real system clock, not the test clock.
  static Uuid v7();
  // Name-based UUIDv5: SHA-1 over the namespace bytes and the name's bytes
  // (the caller passes UTF-8).
  static Uuid v5(const Uuid& ns, std::string_view name);

  // Standard namespaces of RFC 9562.
  static constexpr Uuid namespace_dns();
  static constexpr Uuid namespace_url();
  static constexpr Uuid namespace_oid();
  static constexpr Uuid namespace_x500();

  // Byte order, which for v7 ids is generation order.
  constexpr auto operator<=>(const Uuid&) const = default;

 private:
  Bytes bytes_{};
};

namespace uuid_detail {
// 6ba7b81X-9dad-11d1-80b4-00c04fd430c8, X being the namespace's digit.
constexpr Uuid standard_namespace(std::uint8_t last_digit) {
  return Uuid(Uuid::Bytes{0x6b, 0xa7, 0xb8, static_cast<std::uint8_t>(0x10 | last_digit), 0x9d, 0xad, 0x11,
                          0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8});
}
}  // namespace uuid_detail

constexpr Uuid Uuid::namespace_dns() { return uuid_detail::standard_namespace(0x0); }
constexpr Uuid Uuid::namespace_url() { return uuid_detail::standard_namespace(0x1); }
constexpr Uuid Uuid::namespace_oid() { return uuid_detail::standard_namespace(0x2); }
constexpr Uuid Uuid::namespace_x500() { return uuid_detail::standard_namespace(0x4); }

}  // namespace vel::core

template <>
struct std::hash<vel::core::Uuid> {
  std::size_t operator()(const vel::core::Uuid& id) const noexcept;
};
