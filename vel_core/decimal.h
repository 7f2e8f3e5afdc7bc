#pragma once

// Exact decimal numbers for money and quantities.
//
// A Decimal is a signed mantissa (`units`) and a scale (digits after the point),
// value = units / 10^scale. The mantissa holds at most 38 digits
// (|units| <= 10^38 - 1) and the scale is 0..30. Nothing is ever held in
// floating point and no operation wraps: a result outside that range raises
// std::overflow_error.
//
// The scale is kept as written and as produced, so "1.50" has scale 2 and
// prints back as "1.50"; comparison, equality and hashing go by value
// (1.5 == 1.50).
//
// Text grammar accepted by parse() / from_string():
//
//     number   = [ "+" | "-" ] mantissa [ exponent ]
//     mantissa = digits [ "." [ digits ] ] | "." digits
//     exponent = ( "e" | "E" ) [ "+" | "-" ] digits
//     digits   = one or more of "0".."9" (ASCII)
//
// The exponent only shifts the point: the result is plain fixed-point, a
// negative exponent raises the scale ("2.5e-3" is 0.0025, scale 4) and a
// positive one lowers it, never below 0 ("1.50e1" is 15.0, "1e3" is 1000).
// Refused: the empty text, surrounding or embedded blanks (callers trim),
// thousands separators, a decimal comma, "NaN", "Infinity", "inf" and
// anything else outside the grammar, and values outside the range above.
// "-0.00" is accepted and is zero with scale 2 (zero carries no sign).

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vel::core {

// Invalid decimal text or argument (bad scale, division by zero, lossy
// conversion). The message is in Spanish and fit to show to the user.
class DecimalError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

enum class Rounding {
    half_up,    // halves away from zero: 0.005 -> 0.01, -0.005 -> -0.01
    half_even,  // halves to the even neighbour: 0.125 -> 0.12, 0.135 -> 0.14
    down,       // toward zero: 1.999 -> 1.99, -1.999 -> -1.99
};

class Decimal {
public:
    static constexpr int max_scale = 30;
    static constexpr int max_digits = 38;

    Decimal() noexcept = default;
    explicit Decimal(std::int64_t value) noexcept : units_(value) {}

    // Parses the grammar above; nothing on refusal.
    static std::optional<Decimal> parse(std::string_view text) noexcept;
    // Same, but throws DecimalError on refusal.
    static Decimal from_string(std::string_view text);
    // units / 10^scale; DecimalError if scale is outside 0..30 or units has
    // more than 38 digits.
    static Decimal from_units(__int128 units, int scale);

    __int128 units() const noexcept { return units_; }
    int scale() const noexcept { return scale_; }
    int sign() const noexcept { return units_ < 0 ? -1 : (units_ > 0 ? 1 : 0); }
    bool is_zero() const noexcept { return units_ == 0; }
    Decimal abs() const noexcept;
    Decimal operator-() const noexcept;

    // Result scale: the larger of both for + and -, the sum of both for *.
    friend Decimal operator+(const Decimal& a, const Decimal& b);
    friend Decimal operator-(const Decimal& a, const Decimal& b);
    friend Decimal operator*(const Decimal& a, const Decimal& b);
    Decimal& operator+=(const Decimal& other) { return *this = *this + other; }
    Decimal& operator-=(const Decimal& other) { return *this = *this - other; }
    Decimal& operator*=(const Decimal& other) { return *this = *this * other; }

    // a / b rounded to `places` decimals (0..30) with `mode`; the result has
    // scale `places`. DecimalError on division by zero.
    static Decimal divide(const Decimal& a, const Decimal& b, int places, Rounding mode);

    friend bool operator==(const Decimal& a, const Decimal& b) noexcept;
    friend std::weak_ordering operator<=>(const Decimal& a, const Decimal& b) noexcept;

    // Consistent with ==: equal values hash alike whatever their scale.
    std::size_t hash() const noexcept;

    // The value with exactly `places` decimals (0..30): rounded by `mode`
    // when it has more, padded with zeros when it has fewer.
    Decimal quantize(int places, Rounding mode = Rounding::half_up) const;

    // Trailing zeros of the fraction removed ("1.500" -> "1.5", "0.00" -> "0").
    Decimal normalized() const noexcept;

    // Significant digits as a decimal column counts them, taken from the
    // normalized value: 12.50 -> 3, 100 -> 3, 0.05 -> 2 (the zeros after the
    // point count), 0 -> 1.
    int digits() const noexcept;

    // Whether the value fits a decimal(precision, scale) column, counted on
    // the normalized value: at most `precision` digits, at most `scale`
    // decimals and at most precision - scale digits before the point.
    // Zero always fits. DecimalError unless 1 <= precision <= 38 and
    // 0 <= scale <= precision.
    bool fits(int precision, int scale) const;
    // The Spanish message of the first rule broken, nothing when it fits.
    std::optional<std::string> check_column(int precision, int scale) const;

    // Plain notation keeping the scale: "-0.50", "12", "0.001", "0.00".
    std::string to_string() const;

    // The value as an integer count of 10^-scale units, for storage
    // ("12.3" at scale 2 is 1230). DecimalError when digits would be lost or
    // the result does not fit in 64 bits.
    std::int64_t to_scaled(int scale) const;
    static Decimal from_scaled(std::int64_t value, int scale);

    // A whole value as int64; DecimalError if it has a nonzero fraction or
    // does not fit ("42.00" is fine).
    std::int64_t to_int64() const;

private:
    struct Raw {};
    Decimal(Raw, __int128 units, int scale) noexcept : units_(units), scale_(scale) {}

    __int128 units_ = 0;
    int scale_ = 0;
};

}  // namespace vel::core

template <>
struct std::hash<vel::core::Decimal> {
    std::size_t operator()(const vel::core::Decimal& d) const noexcept { return d.hash(); }
};
