/*
 * Pins down a decimal number kept as an integer count of units plus a scale, so 1.50 is 150 units
 * at scale 2, within 38 digits and 30 decimals. Values are mostly built from text through D, put
 * through an operation and compared as printed text, so a wrong scale fails as well as a wrong
 * value. Refused input and arguments surface as DecimalError, results outside the range as
 * std::overflow_error. Equality ignores the scale, which is why trailing zeros are checked through
 * the text or scale(). The last groups cover column limits and exact storage as 64-bit integers.
 */
#include "vel_core/decimal.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <unordered_set>

namespace vel::core {
// Readable values in assertion failures.
void PrintTo(const Decimal& d, std::ostream* os) { *os << d.to_string() << " (scale " << d.scale() << ")"; }
}  // namespace vel::core

namespace {

using vel::core::Decimal;
using vel::core::DecimalError;
using vel::core::Rounding;

// Throws on text that does not parse, so a typo in a table row fails the test instead of passing
// as some other value.
Decimal D(const char* s) { return Decimal::from_string(s); }

// The largest magnitude accepted: one more digit or one more unit is refused. It lives at
// namespace scope, so tables may hold its c_str() pointer.
const std::string kMax = "99999999999999999999999999999999999999";  // 38 nines

// The scale is the number of decimals written minus the exponent, with zero as its floor.
// "1.50E+1" has 2 decimals and exponent 1, giving scale 1 and "15.0"; "1e3" would reach -3, so the
// units are multiplied out to 1000 at scale 0.
TEST(DecimalParse, AcceptedForms) {
    struct Case {
        std::string text;
        std::string printed;
        int scale;
    };
    // Zero has no sign, so "-0.00" prints "0.00" but keeps its two decimals. Leading zeros do not
    // count towards the 38 digits, and a zero accepts a huge positive exponent because there is
    // nothing to scale up.
    const Case cases[] = {
        {"0", "0", 0},
        {"-0", "0", 0},
        {"-0.00", "0.00", 2},
        {"+1.50", "1.50", 2},
        {"-12", "-12", 0},
        {".5", "0.5", 1},
        {"-.5", "-0.5", 1},
        {"5.", "5", 0},
        {"007.10", "7.10", 2},
        {"1e3", "1000", 0},
        {"1.5e1", "15", 0},
        {"1.50E+1", "15.0", 1},
        {"1E-2", "0.01", 2},
        {"-2.5e-3", "-0.0025", 4},
        {"1.e2", "100", 0},
        {"0e99999999999999999999", "0", 0},
        {"0000000000000000000000000000000000000000001", "1", 0},
        {kMax, kMax, 0},
        {"-" + kMax, "-" + kMax, 0},
        {"0.000000000000000000000000000001", "0.000000000000000000000000000001", 30},
        {"1e37", "10000000000000000000000000000000000000", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto d = Decimal::parse(c.text);
        // ASSERT rather than EXPECT: the lines below dereference the optional, which must not
        // happen when it is empty.
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->to_string(), c.printed);
        EXPECT_EQ(d->scale(), c.scale);
        // The throwing entry point has to agree with parse. This compares by value alone, so the
        // scale is covered by the line above.
        EXPECT_EQ(Decimal::from_string(c.text), *d);
    }
}

TEST(DecimalParse, RefusedForms) {
    // The rows are std::string because the one with an embedded NUL needs its explicit length of
    // 2; as a C string it would read as a plain "1" and be accepted. "0e-31" is refused although
    // it is zero: the limit of 30 decimals applies to the scale, whatever the units are.
    const std::string cases[] = {
        "", " 1", "1 ", "\t1", "1\n", "1,5", "1.000,5", "1 000", "1_000", "NaN", "nan", "Infinity",
        "inf", "-inf", "+", "-", ".", "-.", "e5", ".e1", "1e", "1e+", "1e-", "1.2.3", "--1", "+-1",
        "1e5.5", "1e2e3", "0x10", "\xd9\xa1",  // ARABIC-INDIC DIGIT ONE
        std::string("1\0", 2),
        kMax + "9",                            // 39 digits
        "0.0000000000000000000000000000001",   // 31 decimals
        "1e38", "1e-31", "1e99999999999999999999", "0e-31",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Decimal::parse(text).has_value());
        EXPECT_THROW(Decimal::from_string(text), DecimalError);
    }
}

TEST(DecimalParse, ErrorMessageNamesTheInput) {
    try {
        Decimal::from_string("12,5");
        // Reached when nothing was thrown; without it a from_string that accepted the comma would
        // let the test pass.
        FAIL();
    } catch (const std::invalid_argument& e) {
        // Catching the standard base type shows that callers can handle the error without knowing
        // DecimalError. The text quotes the input as it was given.
        EXPECT_STREQ(e.what(), "Número decimal no válido: '12,5'.");
    }
}

TEST(DecimalConstruct, FromUnitsAndIntegers) {
    EXPECT_EQ(Decimal().to_string(), "0");
    EXPECT_EQ(Decimal(-42).to_string(), "-42");
    // The magnitude of this value does not fit in std::int64_t, so printing it relies on the units
    // being wider than the constructor's argument.
    EXPECT_EQ(Decimal(std::numeric_limits<std::int64_t>::min()).to_string(), "-9223372036854775808");
    EXPECT_EQ(Decimal::from_units(-50, 2).to_string(), "-0.50");
    EXPECT_EQ(Decimal::from_units(1, 3).to_string(), "0.001");
    EXPECT_EQ(Decimal::from_units(0, 2).to_string(), "0.00");
    EXPECT_EQ(Decimal::from_units(-1, 30).to_string(), "-0.000000000000000000000000000001");
    EXPECT_EQ(Decimal::from_units(12345, 2).units(), 12345);
    // Scales run from 0 to 30 inclusive; the two lines here step just outside each end, while the
    // -1 at scale 30 above is the last one accepted.
    EXPECT_THROW(Decimal::from_units(1, 31), DecimalError);
    EXPECT_THROW(Decimal::from_units(1, -1), DecimalError);
    // 38 nines plus one is the first 39-digit number. The addition happens on the raw units, so it
    // is from_units that has to apply the range check.
    EXPECT_THROW(Decimal::from_units(D(kMax.c_str()).units() + 1, 0), DecimalError);
}

TEST(DecimalConstruct, SignAbsNegate) {
    const Decimal neg = D("-1.50");
    EXPECT_EQ(neg.sign(), -1);
    EXPECT_EQ(Decimal().sign(), 0);
    EXPECT_EQ(D("0.01").sign(), 1);
    EXPECT_EQ(neg.abs().to_string(), "1.50");
    EXPECT_EQ((-neg).to_string(), "1.50");
    // Negating zero must not bring back a minus sign, and the two decimals stay.
    EXPECT_EQ((-D("0.00")).to_string(), "0.00");
    EXPECT_TRUE(D("-0.000").is_zero());
}

// Sums and differences take the larger of the two scales, products add them, and nothing is
// rounded or trimmed. So -1.5 + 0.5 prints "-1.0", and 2.000 * 19.99 has 3 + 2 = 5 decimals,
// "39.98000".
TEST(DecimalArithmetic, ExactResultsAndScales) {
    struct Case {
        const char* a;
        char op;
        const char* b;
        const char* expected;
    };
    const Case cases[] = {
        {"1.5", '+', "2.25", "3.75"},
        {"0.1", '+', "0.2", "0.3"},
        {"-1.5", '+', "0.5", "-1.0"},
        {"-1.5", '+', "-0.25", "-1.75"},
        {"2", '+', "-2.00", "0.00"},
        {"10", '-', "0.01", "9.99"},
        {"-3", '-', "-3.00", "0.00"},
        {"0.5", '-', "1", "-0.5"},
        {"1.5", '*', "2", "3.0"},
        {"-1.25", '*', "0.4", "-0.500"},
        {"-2", '*', "-3.5", "7.0"},
        {"2.000", '*', "19.99", "39.98000"},
        {"0", '*', "-5.5", "0.0"},
        // Aligning the first operand leaves the 38-digit range, the sum does not.
        {"15000000000000000000000000000000000000", '+', "-9999999999999999999999999999999999999.9",
         "5000000000000000000000000000000000000.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.op + " " + c.b);
        const Decimal a = D(c.a);
        const Decimal b = D(c.b);
        Decimal result;
        // Starts as a copy of the left operand so that the compound operator is checked against
        // the same expected text as the binary one.
        Decimal compound = a;
        switch (c.op) {
            case '+': result = a + b; compound += b; break;
            case '-': result = a - b; compound -= b; break;
            default: result = a * b; compound *= b; break;
        }
        EXPECT_EQ(result.to_string(), c.expected);
        EXPECT_EQ(compound.to_string(), c.expected);
    }
}

TEST(DecimalArithmetic, OverflowIsDetected) {
    const Decimal max = D(kMax.c_str());
    // Each operation is wrapped in a lambda so that it runs inside EXPECT_THROW and not while the
    // table is being built. The limit applies to the result's digits and to its scale alike: 1e37
    // / 0.01 is 1e39 with 40 digits, while the product of two tiny values has a single digit but
    // 20 + 14 = 34 decimals. Squaring the maximum needs 76 digits, so the check cannot rely on the
    // product fitting a 128-bit integer.
    const std::function<Decimal()> cases[] = {
        [&] { return max + Decimal(1); },
        [&] { return -max - Decimal(1); },
        [&] { return max + D("0.1"); },  // aligning to scale 1 needs 39 digits
        [&] { return max * Decimal(10); },
        [&] { return D("1e20") * D("-1e20"); },
        [&] { return max * max; },
        [&] { return D("0.00000000000000000001") * D("0.00000000000001"); },  // 34 decimals
        [&] { return max.quantize(1); },
        [&] { return D("1e37") * Decimal(10); },
        [&] { return Decimal::divide(D("1e37"), D("0.01"), 0, Rounding::half_up); },
        [&] { return Decimal::divide(max, D("0.5"), 0, Rounding::half_up); },
        [&] { return Decimal::divide(Decimal(1), Decimal(3), 30, Rounding::down) * Decimal(1); },
    };
    // Stops one short because the last entry is the counterexample that must succeed. A new
    // overflowing case has to go before it.
    for (std::size_t i = 0; i < std::size(cases) - 1; ++i) {
        SCOPED_TRACE(i);
        EXPECT_THROW(cases[i](), std::overflow_error);
    }
    // The last one stays in range: 30 decimals and 30 digits.
    EXPECT_EQ(cases[std::size(cases) - 1]().to_string(), "0.333333333333333333333333333333");
}

// half_up sends ties away from zero, so -0.005 becomes -0.01; half_even sends them to the even
// neighbour; down cuts towards zero.
TEST(DecimalQuantize, RoundingModes) {
    struct Case {
        const char* value;
        int places;
        Rounding mode;
        const char* expected;
    };
    constexpr auto up = Rounding::half_up;
    constexpr auto even = Rounding::half_even;
    constexpr auto down = Rounding::down;
    // For half_even, 0.125 lies midway between 0.12 and 0.13 and takes 0.12, 0.135 takes 0.14, and
    // 0.1251 is past the midpoint, so evenness no longer matters and it gives 0.13. Rounding may
    // carry into a new digit (9.995 to 10.00), and a negative value rounded to zero loses its sign
    // (-0.001 to 0.00). Asking for more places than the value has just pads with zeros.
    const Case cases[] = {
        {"0.005", 2, up, "0.01"},
        {"-0.005", 2, up, "-0.01"},
        {"2.675", 2, up, "2.68"},
        {"9.995", 2, up, "10.00"},
        {"-9.995", 2, up, "-10.00"},
        {"0.0049", 2, up, "0.00"},
        {"-0.001", 2, up, "0.00"},
        {"1.2345", 3, up, "1.235"},
        {"2.5", 0, up, "3"},
        {"0.125", 2, even, "0.12"},
        {"0.135", 2, even, "0.14"},
        {"-0.125", 2, even, "-0.12"},
        {"-0.135", 2, even, "-0.14"},
        {"0.1251", 2, even, "0.13"},
        {"9.995", 2, even, "10.00"},
        {"2.5", 0, even, "2"},
        {"3.5", 0, even, "4"},
        {"-2.5", 0, even, "-2"},
        {"1.999", 2, down, "1.99"},
        {"-1.999", 2, down, "-1.99"},
        {"0.009", 2, down, "0.00"},
        {"1.5", 3, up, "1.500"},
        {"-7", 2, even, "-7.00"},
        {"1.23", 2, down, "1.23"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " @" + std::to_string(c.places) + " mode " +
                     std::to_string(static_cast<int>(c.mode)));
        const Decimal q = D(c.value).quantize(c.places, c.mode);
        EXPECT_EQ(q.to_string(), c.expected);
        // The result takes the requested scale even when no rounding was needed, as with -7
        // becoming -7.00.
        EXPECT_EQ(q.scale(), c.places);
    }
    EXPECT_EQ(D("0.005").quantize(2).to_string(), "0.01");  // half_up by default
    // Places obey the same 0 to 30 limits as any scale, even for a value that could be rounded
    // without trouble.
    EXPECT_THROW(D("1").quantize(31), DecimalError);
    EXPECT_THROW(D("1").quantize(-1), DecimalError);
}

// The caller chooses the scale of the quotient and the operands' own scales play no part: 21.00 /
// 100 to 4 places gives 0.2100. Rounding works on the magnitude, so -2 / 3 gives -0.67 with
// half_up and 2 / -3 gives -0.66 with down.
TEST(DecimalDivide, RoundsToPlaces) {
    struct Case {
        const char* a;
        const char* b;
        int places;
        Rounding mode;
        const char* expected;
    };
    constexpr auto up = Rounding::half_up;
    constexpr auto even = Rounding::half_even;
    constexpr auto down = Rounding::down;
    // 1 / 8 is 0.125, a tie at two places: half_even keeps 0.12 and half_up gives 0.13. 3 / 8 is
    // 0.375, where the even neighbour is 0.38. A quotient too small for 30 places rounds to zero
    // without an error, and zero over a negative number prints no sign.
    const Case cases[] = {
        {"1", "3", 2, up, "0.33"},
        {"2", "3", 2, up, "0.67"},
        {"-2", "3", 2, up, "-0.67"},
        {"2", "-3", 2, down, "-0.66"},
        {"1", "8", 2, even, "0.12"},
        {"3", "8", 2, even, "0.38"},
        {"1", "8", 2, up, "0.13"},
        {"-1", "8", 2, up, "-0.13"},
        {"-1", "-8", 2, even, "0.12"},
        {"10", "4", 0, even, "2"},
        {"200", "3", 1, even, "66.7"},
        {"21.00", "100", 4, up, "0.2100"},
        {"1.23456", "1", 2, up, "1.23"},
        {"0.125", "1", 2, even, "0.12"},
        // The digits dropped are exactly 5 but a remainder follows: above half.
        {"1.0000001", "8", 2, even, "0.13"},
        {"0.5", "0.25", 0, down, "2"},
        {"0", "-7", 3, up, "0.000"},
        {"1", "99999999999999999999999999999999999999", 30, up, "0.000000000000000000000000000000"},
        // Long division with a divisor near the top of the range.
        {"12345678901234567890123456789012345678", "98765432109876543210987654321098765432", 30, up,
         "0.124999998860937500014238281250"},
        {"99999999999999999999999999999999999999", "3", 0, even, "33333333333333333333333333333333333333"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        const Decimal q = Decimal::divide(D(c.a), D(c.b), c.places, c.mode);
        EXPECT_EQ(q.to_string(), c.expected);
    }
    // A zero divisor is recognised by its value, whatever its scale, and counts as a refused
    // argument instead of an overflow.
    EXPECT_THROW(Decimal::divide(Decimal(1), D("0.00"), 2, up), DecimalError);
    EXPECT_THROW(Decimal::divide(Decimal(1), Decimal(3), 31, up), DecimalError);
}

// Comparison looks at the value, not at units and scale separately, and has to work for operands
// that cannot share a scale.
TEST(DecimalCompare, ByValueAcrossScales) {
    struct Case {
        const char* a;
        const char* b;
        int expected;  // sign of a - b
    };
    // 38 nines against a number with 30 decimals would need 68 digits once aligned, so comparing
    // cannot simply go through the range-checked alignment used by addition. The rows that differ
    // in the 30th decimal rule out comparing through floating point.
    const Case cases[] = {
        {"1.5", "1.50", 0},
        {"0", "-0.000", 0},
        {"100", "100.000000000000000000000000000000", 0},
        {"-1", "0.5", -1},
        {"-2.5", "-2.49", -1},
        {"2.5", "2.49", 1},
        {"0.1", "0.100000000000000000000000000001", -1},
        {"-0.1", "-0.100000000000000000000000000001", 1},
        {"99999999999999999999999999999999999999", "9999999.000000000000000000000000000001", 1},
        {"1", "0.999999999999999999999999999999", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const Decimal a = D(c.a);
        const Decimal b = D(c.b);
        const auto order = a <=> b;
        // The three-way result and the individual operators are checked against the same expected
        // sign, including one comparison with the operands swapped.
        EXPECT_EQ(order < 0, c.expected < 0);
        EXPECT_EQ(order > 0, c.expected > 0);
        EXPECT_EQ(a == b, c.expected == 0);
        EXPECT_EQ(a != b, c.expected != 0);
        EXPECT_EQ(b < a, c.expected > 0);
        if (c.expected == 0) {
            // Unordered containers need equal values to hash alike, so the hash has to ignore
            // trailing zeros: 1.5 and 1.50 must land together.
            EXPECT_EQ(a.hash(), b.hash());
            EXPECT_EQ(std::hash<Decimal>{}(a), std::hash<Decimal>{}(b));
        }
    }
    const std::unordered_set<Decimal> set = {D("10"), D("10.00"), D("-0.0"), D("0"), D("1.5")};
    // Five values go in and three stay: 10 with 10.00 and -0.0 with 0 collapse into one entry
    // each, and 1.5 stands alone.
    EXPECT_EQ(set.size(), 3u);
}

// normalized() drops trailing zeros after the point but leaves whole zeros, so 100 keeps its three
// digits.
TEST(DecimalDigits, NormalizedAndDigitCount) {
    struct Case {
        const char* value;
        const char* normalized;
        int digits;
    };
    // digits() ignores trailing decimal zeros but counts the zeros between the point and the first
    // significant digit: 0.05 has 2 digits, 0.100 has 1 and zero itself has 1. The zero before the
    // point is not counted.
    const Case cases[] = {
        {"1.500", "1.5", 2},  {"100", "100", 3},    {"0.00", "0", 1},        {"0.05", "0.05", 2},
        {"-12.340", "-12.34", 4}, {"120.0", "120", 3}, {"0.100", "0.1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(D(c.value).normalized().to_string(), c.normalized);
        EXPECT_EQ(D(c.value).digits(), c.digits);
    }
}

// A column of precision p and scale s holds at most p digits, s of them decimals, which leaves p -
// s before the point.
TEST(DecimalColumn, FitsAndMessages) {
    struct Case {
        const char* value;
        int precision;
        int scale;
        const char* message;  // nullptr when it fits
    };
    const char* const total10 = "Asegúrese de que no hay más de 10 dígitos en total.";
    const char* const total12 = "Asegúrese de que no hay más de 12 dígitos en total.";
    const char* const total6 = "Asegúrese de que no hay más de 6 dígitos en total.";
    const char* const dec2 = "Asegúrese de que no hay más de 2 decimales.";
    const char* const dec3 = "Asegúrese de que no hay más de 3 decimales.";
    const char* const whole8 = "Asegúrese de que no hay más de 8 dígitos antes del punto decimal.";
    const char* const whole10 = "Asegúrese de que no hay más de 10 dígitos antes del punto decimal.";
    const char* const whole3 = "Asegúrese de que no hay más de 3 dígitos antes del punto decimal.";
    // The total is reported first: 1234.5678 in (6,3) breaks all three limits with 8 digits, 4
    // decimals and 4 whole digits, yet gives the message about the total. 123456789.00 in (10,2)
    // has 9 digits once its zeros are dropped, so the total passes and the 8 whole digits are what
    // it exceeds. In (2,2) no whole digits are left, and 0.99 still fits because its leading zero
    // does not count.
    const Case cases[] = {
        {"12345678.99", 10, 2, nullptr},
        {"-12345678.99", 10, 2, nullptr},
        {"1.230", 10, 2, nullptr},  // trailing zeros are not decimals
        {"123456789.00", 10, 2, whole8},
        {"1.234", 10, 2, dec2},
        {"12345678901", 10, 2, total10},
        {"9999999999.99", 12, 2, nullptr},
        {"12345678901.5", 12, 2, whole10},
        {"1234567890123", 12, 2, total12},
        {"0.001", 12, 2, dec2},
        {"100.00", 5, 2, nullptr},
        {"-999.99", 5, 2, nullptr},
        {"21", 5, 2, nullptr},
        {"1000", 5, 2, whole3},
        {"0.001", 5, 2, dec2},
        {"100.000", 6, 3, nullptr},
        {"999.999", 6, 3, nullptr},
        {"1000", 6, 3, whole3},
        {"0.0005", 6, 3, dec3},
        {"1234.5678", 6, 3, total6},
        {"0.00", 2, 2, nullptr},
        {"0.99", 2, 2, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " in (" + std::to_string(c.precision) + "," +
                     std::to_string(c.scale) + ")");
        const Decimal d = D(c.value);
        const auto message = d.check_column(c.precision, c.scale);
        // The yes-or-no form must agree with the one that explains the refusal.
        EXPECT_EQ(d.fits(c.precision, c.scale), c.message == nullptr);
        if (c.message == nullptr) {
            // The streamed text is evaluated only when the expectation fails, which is when the
            // optional holds a message to dereference.
            EXPECT_FALSE(message.has_value()) << *message;
        } else {
            // value_or turns a missing message into an ordinary mismatch instead of reading an
            // empty optional.
            EXPECT_EQ(message.value_or(""), c.message);
        }
    }
    // The column itself is validated: precision must be above zero and the scale may not exceed
    // it, whatever value is being tested.
    EXPECT_THROW(D("1").fits(0, 0), DecimalError);
    EXPECT_THROW(D("1").fits(5, 6), DecimalError);
}

// to_scaled gives the value as a count of 10^-scale units and never rounds. 12.3 at scale 2 is
// 1230, and 12.340 is 1234 because the digit dropped is a zero.
TEST(DecimalStorage, ScaledIntegers) {
    struct Case {
        const char* value;
        int scale;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"12.34", 2, 1234},
        {"12.3", 2, 1230},
        {"12.340", 2, 1234},
        {"-0.5", 3, -500},
        {"0", 0, 0},
        {"92233720368547758.07", 2, std::numeric_limits<std::int64_t>::max()},
        {"-92233720368547758.08", 2, std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(D(c.value).to_scaled(c.scale), c.expected);
        EXPECT_EQ(Decimal::from_scaled(c.expected, c.scale), D(c.value));
        // The scale comes from the argument and not from the original text, so 12.3 comes back as
        // 12.30. The equality above would not notice the difference.
        EXPECT_EQ(Decimal::from_scaled(c.expected, c.scale).scale(), c.scale);
    }
    // Two reasons to refuse: a non-zero decimal would be lost (12.345 at scale 2), or the count
    // leaves the 64-bit range, by one unit in the pair next to the limits and by far for 1 at
    // scale 30.
    const std::pair<const char*, int> refused[] = {
        {"12.345", 2}, {"-0.0001", 3}, {"92233720368547758.08", 2}, {"-92233720368547758.09", 2},
        {kMax.c_str(), 0}, {"1", 30},
    };
    for (const auto& [value, scale] : refused) {
        SCOPED_TRACE(value);
        EXPECT_THROW(D(value).to_scaled(scale), DecimalError);
    }
}

TEST(DecimalStorage, WholeValuesToInt64) {
    EXPECT_EQ(D("42.00").to_int64(), 42);
    EXPECT_EQ(D("-9223372036854775808").to_int64(), std::numeric_limits<std::int64_t>::min());
    // A fraction is an error and is not cut off, while the zeros of 42.00 above are accepted.
    EXPECT_THROW(D("42.5").to_int64(), DecimalError);
    EXPECT_THROW(D("9223372036854775808").to_int64(), DecimalError);
}

}  // namespace
