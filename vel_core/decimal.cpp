/*
 * Exact decimal arithmetic on a signed 128-bit count of units and a scale from 0 to 30, the value
 * being units / 10^scale. Most operations split off the sign, work on unsigned magnitudes with the
 * table of powers of ten, and hand the result to signed_result(), which restores the sign and
 * enforces the 38-digit limit. Where digits are dropped, their position relative to one half is
 * kept as a Rest and round_magnitude() settles the last digit. Arithmetic that leaves the range
 * throws std::overflow_error, and parse() reports bad text as an empty optional. Comparison and
 * hashing go by value, so 1.5 and 1.50 are equal.
 */
#include "vel_core/decimal.h"

#include <algorithm>
#include <array>
#include <limits>

namespace vel::core {

namespace {

using u128 = unsigned __int128;

// Entries run from 10^0 to 10^38, the largest power of ten that 128 unsigned bits hold, so an
// index into the table must stay within 0 to 38.
constexpr std::array<u128, 39> make_pow10() {
    std::array<u128, 39> p{};
    p[0] = 1;
    for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
    return p;
}
constexpr std::array<u128, 39> kPow10 = make_pow10();

// Largest magnitude of a mantissa: 38 nines.
constexpr u128 kMaxUnits = kPow10[38] - 1;

// Negating the lowest __int128 would overflow; units stay within 38 nines either side of zero, so
// that value does not arise here.
u128 magnitude(__int128 v) noexcept {
    return v < 0 ? static_cast<u128>(-v) : static_cast<u128>(v);
}

[[noreturn]] void throw_overflow() {
    throw std::overflow_error("Desbordamiento decimal: el resultado supera los 38 dígitos.");
}

void check_scale(int scale) {
    if (scale < 0 || scale > Decimal::max_scale) {
        throw DecimalError("Número de decimales fuera de rango: " + std::to_string(scale) +
                           " (se admite de 0 a 30).");
    }
}

// mag * 10^n; std::overflow_error when it leaves 128 bits (callers check the
// mantissa range).
u128 scale_up(u128 mag, int n) {
    u128 out;
    if (__builtin_mul_overflow(mag, kPow10[static_cast<std::size_t>(n)], &out)) throw_overflow();
    return out;
}

// The do-while makes zero come out as "0" rather than an empty string.
std::string digits_of(u128 v) {
    std::string s;
    do {
        s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    std::reverse(s.begin(), s.end());
    return s;
}

// The test n < 39 comes first so that the table is not read past its end. For 999 the loop passes
// 10 and 100, stops at 1000 and gives 3; zero counts as one digit.
int count_digits(u128 v) noexcept {
    int n = 1;
    while (n < 39 && v >= kPow10[static_cast<std::size_t>(n)]) ++n;
    return n;
}

// Where the discarded part of a result lies relative to half a unit of the
// last kept digit.
enum class Rest { zero, below_half, half, above_half };

// Works on magnitudes, so half_up moves away from zero: -2.5 becomes -3. half_even looks at the
// parity of the kept digits, taking 2.5 to 2 and 3.5 to 4.
u128 round_magnitude(u128 q, Rest rest, Rounding mode) {
    bool up = false;
    switch (mode) {
        case Rounding::half_up: up = rest == Rest::half || rest == Rest::above_half; break;
        case Rounding::half_even:
            up = rest == Rest::above_half || (rest == Rest::half && (q & 1) != 0);
            break;
        case Rounding::down: up = false; break;
    }
    return up ? q + 1 : q;
}

// Splits mag into mag / 10^n and the position of what is dropped;
// `sticky` tells that something nonzero lies below even those n digits.
Rest drop_digits(u128& mag, int n, bool sticky) {
    // n must be at least 1: 10^n is then even and half is exact, whereas n = 0 would report a half
    // with nothing dropped. With mag 1250 and n = 2, mag becomes 12 and the dropped 50 is exactly
    // half, or above half if sticky is set.
    const u128 p = kPow10[static_cast<std::size_t>(n)];
    const u128 t = mag % p;
    const u128 half = p / 2;
    mag /= p;
    if (t < half) return (t == 0 && !sticky) ? Rest::zero : Rest::below_half;
    if (t > half) return Rest::above_half;
    return sticky ? Rest::above_half : Rest::half;
}

// Builds a Decimal from sign and magnitude, refusing magnitudes out of range.
Decimal signed_result(bool negative, u128 mag, int scale) {
    // Runs after rounding, so a carry that turns 38 nines into 10^38 is caught here too.
    if (mag > kMaxUnits) throw_overflow();
    const auto v = static_cast<__int128>(mag);
    return Decimal::from_units(negative ? -v : v, scale);
}

// The result takes the larger scale. For 1.5 - 2.25 the magnitudes become 150 and 225, the signs
// differ once b is negated, and the smaller is taken from the larger with the larger one's sign:
// -0.75.
Decimal add_signed(const Decimal& a, const Decimal& b, bool negate_b) {
    const int s = std::max(a.scale(), b.scale());
    // Magnitudes are aligned in unsigned 128 bits, which has room for one
    // aligned operand beyond the mantissa range so cancelling sums stay exact.
    auto align = [s](const Decimal& d) {
        if (d.scale() == s) return magnitude(d.units());
        u128 out;
        if (__builtin_mul_overflow(magnitude(d.units()), kPow10[static_cast<std::size_t>(s - d.scale())],
                                   &out)) {
            throw_overflow();
        }
        return out;
    };
    const u128 ma = align(a);
    const u128 mb = align(b);
    const bool na = a.units() < 0;
    // A zero b counts as non-negative even when negated, matching how the sign of a is read.
    const bool nb = (b.units() < 0) != negate_b && b.units() != 0;
    if (na == nb) {
        u128 sum;
        if (__builtin_add_overflow(ma, mb, &sum)) throw_overflow();
        return signed_result(na, sum, s);
    }
    return ma >= mb ? signed_result(na, ma - mb, s) : signed_result(nb, mb - ma, s);
}

}  // namespace

std::optional<Decimal> Decimal::parse(std::string_view text) noexcept {
    std::size_t i = 0;
    const std::size_t n = text.size();
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    auto is_digit = [&](std::size_t k) { return k < n && text[k] >= '0' && text[k] <= '9'; };

    u128 mag = 0;
    std::size_t int_digits = 0;
    std::size_t frac_digits = 0;
    bool too_many = false;
    auto take = [&](char c) {
        // Tests mag * 10 + digit against the limit before computing it, so mag cannot wrap.
        // Leading zeros leave mag at 0 and use up none of the 38 digits.
        if (mag > (kMaxUnits - static_cast<u128>(c - '0')) / 10) {
            too_many = true;
        } else {
            mag = mag * 10 + static_cast<u128>(c - '0');
        }
    };
    for (; is_digit(i); ++i, ++int_digits) take(text[i]);
    if (i < n && text[i] == '.') {
        ++i;
        for (; is_digit(i); ++i, ++frac_digits) take(text[i]);
    }
    // Digits on one side of the point are enough: "5." and ".5" pass, while "." and a lone sign do
    // not.
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;

    // The exponent saturates: anything that large is out of range either way.
    constexpr long kExpCap = 1'000'000;
    long exponent = 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) {
            exp_negative = text[i] == '-';
            ++i;
        }
        if (!is_digit(i)) return std::nullopt;
        for (; is_digit(i); ++i) exponent = std::min(kExpCap, exponent * 10 + (text[i] - '0'));
        if (exp_negative) exponent = -exponent;
    }
    if (i != n || too_many) return std::nullopt;

    // The exponent moves the point: "1.25e1" has mag 125 and scale 2 - 1 = 1, which is 12.5. A
    // negative scale is turned into trailing zeros below, so "5e3" is stored as 5000 with scale 0.
    long long scale = static_cast<long long>(frac_digits) - exponent;
    if (scale > max_scale) return std::nullopt;
    if (scale < 0) {
        // Zero skips the shift, so "0e999" is simply zero. For other values the digit bound has to
        // come before the table lookup, since the capped exponent can be far larger than the
        // table.
        if (mag != 0) {
            if (-scale > max_digits) return std::nullopt;
            u128 shifted;
            if (__builtin_mul_overflow(mag, kPow10[static_cast<std::size_t>(-scale)], &shifted) ||
                shifted > kMaxUnits) {
                return std::nullopt;
            }
            mag = shifted;
        }
        scale = 0;
    }
    const auto v = static_cast<__int128>(mag);
    return Decimal(Raw{}, negative ? -v : v, static_cast<int>(scale));
}

Decimal Decimal::from_string(std::string_view text) {
    if (auto d = parse(text)) return *d;
    throw DecimalError("Número decimal no válido: '" + std::string(text) + "'.");
}

// The checked way in from raw units; the Raw constructor is used directly only where the range is
// already known to hold.
Decimal Decimal::from_units(__int128 units, int scale) {
    check_scale(scale);
    if (units < -static_cast<__int128>(kMaxUnits) || units > static_cast<__int128>(kMaxUnits)) {
        throw DecimalError("Número decimal fuera de rango: más de 38 dígitos.");
    }
    return Decimal(Raw{}, units, scale);
}

Decimal Decimal::abs() const noexcept { return Decimal(Raw{}, units_ < 0 ? -units_ : units_, scale_); }

Decimal Decimal::operator-() const noexcept { return Decimal(Raw{}, -units_, scale_); }

Decimal operator+(const Decimal& a, const Decimal& b) { return add_signed(a, b, false); }

Decimal operator-(const Decimal& a, const Decimal& b) { return add_signed(a, b, true); }

// The product is exact and its scale is the sum of both, trailing zeros included: 1.25 * 0.4 is
// 500 units at scale 3, or 0.500. The scale limit therefore applies even when those zeros could be
// trimmed.
Decimal operator*(const Decimal& a, const Decimal& b) {
    const int s = a.scale_ + b.scale_;
    if (s > Decimal::max_scale) {
        throw std::overflow_error("Desbordamiento decimal: el resultado tendría más de 30 decimales.");
    }
    u128 mag;
    if (__builtin_mul_overflow(magnitude(a.units_), magnitude(b.units_), &mag)) throw_overflow();
    return signed_result((a.units_ < 0) != (b.units_ < 0), mag, s);
}

// Divides the units as integers, then extends or shortens the quotient to the requested places.
// For 2 / 3 with 2 places, q = 0 and r = 2; two steps give the digits 6 and 6 with r = 2, which is
// above half of 3, so half_up and half_even both give 0.67.
Decimal Decimal::divide(const Decimal& a, const Decimal& b, int places, Rounding mode) {
    check_scale(places);
    if (b.is_zero()) throw DecimalError("División por cero.");
    const bool negative = (a.units_ < 0) != (b.units_ < 0);
    const u128 den = magnitude(b.units_);
    u128 q = magnitude(a.units_) / den;
    u128 r = magnitude(a.units_) % den;

    // result = (|a.units| / |b.units|) * 10^k, rounded to an integer.
    const int k = places + b.scale_ - a.scale_;
    Rest rest;
    if (k >= 0) {
        // Long division, one digit at a time. 10 * r may not fit in 128 bits,
        // so the digit is found by adding r ten times, keeping acc < den.
        for (int step = 0; step < k; ++step) {
            // acc and r are both below den, itself below 10^38, so their sum fits and one
            // subtraction per round is enough. The number of subtractions is the next digit.
            u128 acc = 0;
            unsigned digit = 0;
            for (int j = 0; j < 10; ++j) {
                acc += r;
                if (acc >= den) {
                    acc -= den;
                    ++digit;
                }
            }
            r = acc;
            if (q > (kMaxUnits - digit) / 10) throw_overflow();
            q = q * 10 + digit;
        }
        if (r == 0) {
            rest = Rest::zero;
        } else {
            // Comparing r with den - r places the remainder against half of den exactly, for odd
            // divisors as well.
            const u128 other = den - r;
            rest = r < other ? Rest::below_half : (r == other ? Rest::half : Rest::above_half);
        }
    } else {
        // A remainder of the integer division lies below the dropped digits and must still break a
        // tie. For 7.36 / 3 to 1 place, q = 245 and r = 1: the dropped 5 looks like a half, but r
        // makes it more, so half_even gives 2.5 and not 2.4.
        rest = drop_digits(q, -k, r != 0);
    }
    return signed_result(negative, round_magnitude(q, rest, mode), places);
}

bool operator==(const Decimal& a, const Decimal& b) noexcept { return (a <=> b) == 0; }

// Avoids bringing both operands to one scale, which could overflow for large values. The order is
// weak because equal values may differ in scale and so print differently.
std::weak_ordering operator<=>(const Decimal& a, const Decimal& b) noexcept {
    const int sa = a.sign();
    const int sb = b.sign();
    if (sa != sb) return sa <=> sb;
    if (sa == 0) return std::weak_ordering::equivalent;
    // Same sign: compare magnitudes by whole part, then by the fraction
    // widened to 30 digits (which always fits).
    const u128 ma = magnitude(a.units_);
    const u128 mb = magnitude(b.units_);
    const u128 pa = kPow10[static_cast<std::size_t>(a.scale_)];
    const u128 pb = kPow10[static_cast<std::size_t>(b.scale_)];
    std::weak_ordering mag_order = std::weak_ordering::equivalent;
    if (ma / pa != mb / pb) {
        mag_order = ma / pa <=> mb / pb;
    } else {
        // For 1.5 against 1.25 the whole parts tie and the fractions become 5 * 10^29 and 25 *
        // 10^28, so the first is greater.
        const u128 fa = (ma % pa) * kPow10[static_cast<std::size_t>(Decimal::max_scale - a.scale_)];
        const u128 fb = (mb % pb) * kPow10[static_cast<std::size_t>(Decimal::max_scale - b.scale_)];
        mag_order = fa <=> fb;
    }
    if (sa > 0) return mag_order;
    // Among negatives the larger magnitude is the smaller value, so the order is reversed.
    return 0 <=> mag_order;
}

std::size_t Decimal::hash() const noexcept {
    // Hashing the normalized form gives 1.5 and 1.50 the same hash, as their equality requires.
    const Decimal n = normalized();
    const auto u = static_cast<u128>(n.units_);
    std::uint64_t h = static_cast<std::uint64_t>(u);
    auto mix = [&h](std::uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(static_cast<std::uint64_t>(u >> 64));
    mix(static_cast<std::uint64_t>(n.scale_));
    return static_cast<std::size_t>(h);
}

// Raising the number of places only appends zeros but can overflow; lowering it rounds. 2.345 to 2
// places is 2.34 with half_even and 2.35 with half_up.
Decimal Decimal::quantize(int places, Rounding mode) const {
    check_scale(places);
    const bool negative = units_ < 0;
    u128 mag = magnitude(units_);
    if (places >= scale_) return signed_result(negative, scale_up(mag, places - scale_), places);
    const Rest rest = drop_digits(mag, scale_ - places, false);
    return signed_result(negative, round_magnitude(mag, rest, mode), places);
}

Decimal Decimal::normalized() const noexcept {
    __int128 u = units_;
    int s = scale_;
    if (u == 0) return Decimal();
    // Only zeros after the point are removed: 1.500 becomes 1.5, while 1200 at scale 0 stays as it
    // is.
    while (s > 0 && u % 10 == 0) {
        u /= 10;
        --s;
    }
    return Decimal(Raw{}, u, s);
}

int Decimal::digits() const noexcept {
    const Decimal n = normalized();
    if (n.units_ == 0) return 1;
    // Zeros right after the point count as digits: 0.005 has one significant digit but scale 3, so
    // the result is 3.
    return std::max(count_digits(magnitude(n.units_)), n.scale_);
}

// Returns the message for the first limit broken, or nothing if the value fits; an invalid column
// definition throws instead. Trailing zeros are ignored. In a (5, 2) column 123.45 fits, but
// 1234.5, also five digits, fails for having 4 whole digits where 3 are allowed.
std::optional<std::string> Decimal::check_column(int precision, int scale) const {
    if (precision < 1 || precision > max_digits || scale < 0 || scale > precision) {
        throw DecimalError("Definición de columna decimal no válida: (" + std::to_string(precision) + ", " +
                           std::to_string(scale) + ").");
    }
    const int total = digits();
    const int decimals = normalized().scale_;
    // Zero has no whole digits: it fits decimal(P, P) as the database accepts it.
    const int whole = is_zero() ? 0 : total - decimals;
    if (total > precision) {
        return "Asegúrese de que no hay más de " + std::to_string(precision) + " dígitos en total.";
    }
    if (decimals > scale) {
        return "Asegúrese de que no hay más de " + std::to_string(scale) + " decimales.";
    }
    if (whole > precision - scale) {
        return "Asegúrese de que no hay más de " + std::to_string(precision - scale) +
               " dígitos antes del punto decimal.";
    }
    return std::nullopt;
}

bool Decimal::fits(int precision, int scale) const { return !check_column(precision, scale).has_value(); }

std::string Decimal::to_string() const {
    std::string d = digits_of(magnitude(units_));
    const auto s = static_cast<std::size_t>(scale_);
    if (s > 0) {
        // Pads so that one digit is left before the point: 5 at scale 3 becomes "0005" and then
        // "0.005".
        if (d.size() <= s) d.insert(0, s + 1 - d.size(), '0');
        d.insert(d.size() - s, 1, '.');
    }
    if (units_ < 0) d.insert(0, 1, '-');
    return d;
}

// Gives the value as a count of 10^-scale units and refuses to round: at scale 2, 12.5 gives 1250
// and 12.345 throws.
std::int64_t Decimal::to_scaled(int scale) const {
    check_scale(scale);
    u128 mag = magnitude(units_);
    if (scale >= scale_) {
        u128 out;
        if (__builtin_mul_overflow(mag, kPow10[static_cast<std::size_t>(scale - scale_)], &out)) {
            // The largest magnitude stands for the overflow, so the limit check below rejects it
            // with the 64-bit message.
            mag = std::numeric_limits<u128>::max();
        } else {
            mag = out;
        }
    } else {
        const u128 p = kPow10[static_cast<std::size_t>(scale_ - scale)];
        if (mag % p != 0) {
            throw DecimalError("El valor " + to_string() + " tiene más de " + std::to_string(scale) +
                               " decimales.");
        }
        mag /= p;
    }
    // The negative side reaches one further, which lets the lowest int64 through.
    const u128 limit = static_cast<u128>(std::numeric_limits<std::int64_t>::max()) + (units_ < 0 ? 1 : 0);
    if (mag > limit) {
        throw DecimalError("El valor " + to_string() + " no cabe en un entero de 64 bits.");
    }
    const auto v = static_cast<__int128>(mag);
    return static_cast<std::int64_t>(units_ < 0 ? -v : v);
}

Decimal Decimal::from_scaled(std::int64_t value, int scale) { return from_units(value, scale); }

std::int64_t Decimal::to_int64() const {
    const u128 p = kPow10[static_cast<std::size_t>(scale_)];
    // Tests the value, not the scale: 12.00 converts to 12 and 12.50 throws. With the fraction
    // gone, to_scaled(0) only has the 64-bit range left to check.
    if (magnitude(units_) % p != 0) {
        throw DecimalError("El valor " + to_string() + " no es un número entero.");
    }
    return Decimal(Raw{}, units_ / static_cast<__int128>(p), 0).to_scaled(0);
}

}  // namespace vel::core
