/*
 * Checks dates, times of day, instants and their conversion to Madrid local time against fixed
 * values. Instants count microseconds since 1970 in UTC; calendar dates and times carry no zone,
 * and from_madrid and to_madrid are the bridge between the two. Parsers and factories answer bad
 * input with an empty optional, while day arithmetic that leaves the supported years throws.
 * ScopedClockOverride replaces what Instant::now returns, and today_local follows it.
 */
#include "vel_core/datetime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace vel::core {
// Readable failure messages.
void PrintTo(const Date& d, std::ostream* os) { *os << d.iso(); }
// GoogleTest finds these overloads by argument-dependent lookup, so they have to sit in vel::core
// with the types, not in the unnamed namespace below.
void PrintTo(const TimeOfDay& t, std::ostream* os) { *os << t.iso(); }
void PrintTo(const Instant& i, std::ostream* os) { *os << i.iso(); }
}  // namespace vel::core

namespace {

using namespace vel::core;

// value() throws on an impossible date, so a slip in a test's own data fails loudly.
Date D(int y, int m, int d) { return Date::from_ymd(y, m, d).value(); }
TimeOfDay T(int h, int m, int s = 0, int us = 0) { return TimeOfDay::from_hms(h, m, s, us).value(); }
Instant I(std::int64_t micros) { return Instant::from_unix_micros(micros); }

// ---- Date ----

TEST(Date, ParseIsoIsStrict) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The width is fixed: four, two and two digits with hyphens, and nothing before or after. The
  // day must exist and the year lie between 1 and 9999.
  const Case cases[] = {
      {"2026-03-05", true},  {"2024-02-29", true},   {"0001-01-01", true},   {"9999-12-31", true},
      {"2023-02-29", false}, {"2026-04-31", false},  {"2026-13-01", false},  {"2026-00-10", false},
      {"2026-01-00", false}, {"0000-01-01", false},  {"2026-3-05", false},   {"2026-03-5", false},
      {"26-03-05", false},   {"20260305", false},    {"2026/03/05", false},  {" 2026-03-05", false},
      {"2026-03-05 ", false}, {"2026-03-05T10:00", false}, {"+2026-03-05", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = Date::parse_iso(c.text);
    ASSERT_EQ(d.has_value(), c.ok);
    if (d) {
      EXPECT_EQ(d->iso(), c.text);
    }
  }
}

TEST(Date, FromYmdRefusesImpossibleDays) {
  EXPECT_FALSE(Date::from_ymd(2025, 2, 29));
  // 1900 is divisible by 100 but not by 400, so it is no leap year; 2000 is divisible by 400.
  EXPECT_FALSE(Date::from_ymd(1900, 2, 29));
  EXPECT_TRUE(Date::from_ymd(2000, 2, 29));
  EXPECT_FALSE(Date::from_ymd(2026, 6, 31));
  EXPECT_FALSE(Date::from_ymd(10000, 1, 1));
  EXPECT_FALSE(Date::from_ymd(2026, -1, 1));
  const Date d = D(2026, 3, 5);
  EXPECT_EQ(d.year(), 2026);
  EXPECT_EQ(d.month(), 3);
  EXPECT_EQ(d.day(), 5);
}

TEST(Date, Formats) {
  EXPECT_EQ(D(2026, 3, 5).iso(), "2026-03-05");
  EXPECT_EQ(D(2026, 3, 5).dmy_slash(), "05/03/2026");
  EXPECT_EQ(D(2026, 3, 5).dmy_dash(), "05-03-2026");
  // Years below 1000 are padded to four digits, as the parser requires.
  EXPECT_EQ(D(12, 11, 30).iso(), "0012-11-30");
}

TEST(Date, ArithmeticAndWeekday) {
  struct Case {
    Date from;
    int days;
    Date to;
  };
  // The 1038 days are 307 to the end of 2024, 365 each for 2025 and 2026, and 1 more. The last
  // case steps over the Unix epoch.
  const Case cases[] = {
      {D(2026, 3, 5), 0, D(2026, 3, 5)},     {D(2026, 3, 5), 27, D(2026, 4, 1)},
      {D(2024, 2, 28), 1, D(2024, 2, 29)},   {D(2023, 2, 28), 1, D(2023, 3, 1)},
      {D(2026, 12, 31), 1, D(2027, 1, 1)},   {D(2026, 1, 1), -1, D(2025, 12, 31)},
      {D(2024, 2, 28), 1038, D(2027, 1, 1)}, {D(1969, 12, 31), 1, D(1970, 1, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.iso() + " + " + std::to_string(c.days));
    EXPECT_EQ(c.from.add_days(c.days), c.to);
    EXPECT_EQ(c.from.days_until(c.to), c.days);
    EXPECT_EQ(c.to.days_until(c.from), -c.days);
  }
  // Results must stay within 0001-01-01 and 9999-12-31. The last amount is over five million
  // years, which must be refused and not wrap round to a valid year.
  EXPECT_THROW(D(9999, 12, 31).add_days(1), std::out_of_range);
  EXPECT_THROW(D(1, 1, 1).add_days(-1), std::out_of_range);
  EXPECT_THROW(D(2026, 1, 1).add_days(2'000'000'000), std::out_of_range);

  // Days are numbered from 1 for Monday to 7 for Sunday.
  EXPECT_EQ(D(2026, 3, 5).weekday(), 4);   // Thursday
  EXPECT_EQ(D(2026, 3, 29).weekday(), 7);  // Sunday
  EXPECT_EQ(D(2026, 3, 30).weekday(), 1);  // Monday
  EXPECT_EQ(D(1, 1, 1).weekday(), 1);
}

TEST(Date, OrdersChronologically) {
  EXPECT_LT(D(2025, 12, 31), D(2026, 1, 1));
  EXPECT_LT(D(2026, 1, 31), D(2026, 2, 1));
  EXPECT_LT(D(2026, 2, 1), D(2026, 2, 2));
  // A default Date is the Unix epoch, a valid day and not an empty value.
  EXPECT_EQ(Date(), D(1970, 1, 1));
}

// ---- TimeOfDay ----

TEST(TimeOfDay, ParseHmIsStrict) {
  struct Case {
    const char* text;
    int minutes;  // -1: refused
  };
  // Two digits are needed on each side of the colon: 09:30 gives 9 * 60 + 30 = 570. 24:00 is
  // refused, so the last minute is 1439.
  const Case cases[] = {
      {"00:00", 0},   {"09:30", 570}, {"23:59", 1439}, {"24:00", -1},   {"12:60", -1},
      {"9:30", -1},   {"09:3", -1},   {"0930", -1},    {"09:30:00", -1}, {"09.30", -1},
      {" 09:30", -1}, {"09:30 ", -1}, {"-1:30", -1},   {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = TimeOfDay::parse_hm(c.text);
    ASSERT_EQ(t.has_value(), c.minutes >= 0);
    if (t) {
      EXPECT_EQ(t->minutes_since_midnight(), c.minutes);
      EXPECT_EQ(t->hm(), c.text);
    }
  }
}

TEST(TimeOfDay, ParseIsoAndIsoText) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t micros;
    const char* iso;
  };
  // A fraction has one to six digits and fills from the left, so .5 is 500000 microseconds, and it
  // needs seconds before it. iso writes either six digits or none, so .000000 disappears.
  const Case cases[] = {
      {"09:30", true, 34'200'000'000, "09:30:00"},
      {"09:30:15", true, 34'215'000'000, "09:30:15"},
      {"09:30:15.5", true, 34'215'500'000, "09:30:15.500000"},
      {"23:59:59.999999", true, 86'399'999'999, "23:59:59.999999"},
      {"00:00:00.000001", true, 1, "00:00:00.000001"},
      {"09:30:15.000000", true, 34'215'000'000, "09:30:15"},
      {"09:30:15.1234567", false, 0, ""},
      {"09:30:15.", false, 0, ""},
      {"09:30:60", false, 0, ""},
      {"09:30:5", false, 0, ""},
      {"09:30:15Z", false, 0, ""},
      {"24:00:00", false, 0, ""},
      {"09:30.5", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = TimeOfDay::parse_iso(c.text);
    ASSERT_EQ(t.has_value(), c.ok);
    if (t) {
      EXPECT_EQ(t->micros_since_midnight(), c.micros);
      EXPECT_EQ(t->iso(), c.iso);
      // The first pass may change the text, but reading iso's own form gives the same time.
      EXPECT_EQ(TimeOfDay::parse_iso(t->iso()), t);
    }
  }
}

TEST(TimeOfDay, PlusMinutesStaysInsideTheDay) {
  EXPECT_EQ(T(9, 15).plus_minutes(30), T(9, 45));
  EXPECT_EQ(T(23, 0).plus_minutes(59), T(23, 59));
  // 23:30 plus 30 minutes would be 24:00, which gives no value instead of wrapping to 00:00.
  EXPECT_EQ(T(23, 30).plus_minutes(30), std::nullopt);
  EXPECT_EQ(T(0, 10).plus_minutes(-10), T(0, 0));
  EXPECT_EQ(T(0, 10).plus_minutes(-11), std::nullopt);
  EXPECT_EQ(T(10, 0, 5, 7).plus_minutes(1), T(10, 1, 5, 7));
  EXPECT_LT(T(9, 59, 59, 999'999), T(10, 0));
  EXPECT_FALSE(TimeOfDay::from_hms(23, 59, 59, 1'000'000));
}

// ---- Instant ----

TEST(Instant, IsoAndSnapshotText) {
  struct Case {
    std::int64_t micros;
    const char* iso;
    const char* snapshot;
  };
  // The snapshot text differs from ISO by a space in place of the T. -500000 needs rounding down,
  // not towards zero: half a second before 1970 belongs to 23:59:59 of the day before.
  const Case cases[] = {
      {1'797'847'200'123'456, "2026-12-21T10:00:00.123456+00:00", "2026-12-21 10:00:00.123456+00:00"},
      {1'797'847'200'000'000, "2026-12-21T10:00:00+00:00", "2026-12-21 10:00:00+00:00"},
      {1'797'847'200'000'100, "2026-12-21T10:00:00.000100+00:00", "2026-12-21 10:00:00.000100+00:00"},
      {0, "1970-01-01T00:00:00+00:00", "1970-01-01 00:00:00+00:00"},
      {-500'000, "1969-12-31T23:59:59.500000+00:00", "1969-12-31 23:59:59.500000+00:00"},
      {-62'135'596'800'000'000, "0001-01-01T00:00:00+00:00", "0001-01-01 00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iso);
    EXPECT_EQ(I(c.micros).iso(), c.iso);
    EXPECT_EQ(I(c.micros).snapshot_text(), c.snapshot);
    EXPECT_EQ(Instant::parse_iso(c.iso), I(c.micros));
    EXPECT_EQ(Instant::parse_iso(c.snapshot), I(c.micros));
  }
}

TEST(Instant, ParseIso) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t micros;
  };
  // The offset is subtracted to reach UTC: 10:00+01:00 is 09:00, and 09:30-0230 is 12:00. It is
  // required, as Z or with four digits. The range is checked after the shift: 00:30+01:00 on
  // 0001-01-01 falls in the year before, and 23:30-01:00 on 9999-12-31 in year 10000.
  const Case cases[] = {
      {"2026-12-21T10:00:00.123456+00:00", true, 1'797'847'200'123'456},
      {"2026-12-21 10:00+01:00", true, 1'797'843'600'000'000},
      {"2026-12-21T10:00:00Z", true, 1'797'847'200'000'000},
      {"2026-12-21T11:00:00+0100", true, 1'797'847'200'000'000},
      {"2026-03-05T09:30:00.1-0230", true, 1'772'712'000'100'000},
      {"1969-12-31T23:59:59.5Z", true, -500'000},
      {"9999-12-31T23:59:59.999999+00:00", true, 253'402'300'799'999'999},
      {"2026-12-21T10:00:00", false, 0},
      {"2026-12-21", false, 0},
      {"2026-12-21T10:00:00.1234567Z", false, 0},
      {"2026-12-21T10:00:00z", false, 0},
      {"2026-12-21t10:00:00Z", false, 0},
      {"2026-12-21T10:00:00+24:00", false, 0},
      {"2026-12-21T10:00:00+01:60", false, 0},
      {"2026-12-21T10:00:00+1:00", false, 0},
      {"2026-12-21T10:00:00+01", false, 0},
      {"2026-12-21T10:00:00+01:00 ", false, 0},
      {"2026-12-21T10:00:00Z+01:00", false, 0},
      {"2026-02-30T10:00:00Z", false, 0},
      {"2026-12-21T25:00:00Z", false, 0},
      {"2026-12-21T10:00:61Z", false, 0},
      {"2026-12-21T10:00:00.Z", false, 0},
      {"0001-01-01T00:30:00+01:00", false, 0},
      {"9999-12-31T23:30:00-01:00", false, 0},
      {"", false, 0},
      {"not a date", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = Instant::parse_iso(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (parsed) {
      EXPECT_EQ(parsed->unix_micros(), c.micros);
    }
  }
}

TEST(Instant, AssumeUtcReadsNaiveTextsAsUtcOnly) {
  EXPECT_EQ(Instant::parse_iso_assume_utc("2026-12-21T10:00:00"), I(1'797'847'200'000'000));
  // An offset in the text still wins over the assumption: 11:00+01:00 is 10:00 UTC.
  EXPECT_EQ(Instant::parse_iso_assume_utc("2026-12-21 11:00+01:00"), I(1'797'847'200'000'000));
  EXPECT_EQ(Instant::parse_iso_assume_utc("2026-12-21"), std::nullopt);
  // An unfinished offset is an error, not a text without one.
  EXPECT_EQ(Instant::parse_iso_assume_utc("2026-12-21T10:00:00+"), std::nullopt);
}

TEST(Instant, Arithmetic) {
  const Instant a = I(1'000'000);
  EXPECT_EQ(a.plus_micros(5), I(1'000'005));
  EXPECT_EQ(a.plus_seconds(-2), I(-1'000'000));
  EXPECT_EQ(a.plus_seconds(3) - a, std::chrono::seconds(3));
  EXPECT_LT(a, a.plus_micros(1));
}

// ---- Clock ----

TEST(Clock, NowFollowsTheSystemClockWithoutOverride) {
  using namespace std::chrono;
  // Rounded down to microseconds, the resolution of Instant. The bounds are inclusive because the
  // three reads can fall in the same microsecond.
  const auto before = floor<microseconds>(system_clock::now().time_since_epoch()).count();
  const Instant now = Instant::now();
  const auto after = floor<microseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now.unix_micros(), before);
  EXPECT_LE(now.unix_micros(), after);
}

TEST(Clock, OverrideIsFixedMovableAndNests) {
  const Instant t1 = I(1'798'759'800'000'000);  // 2026-12-31 23:30 UTC, 00:30 on 1 January in Madrid
  const Instant t2 = I(1'768'478'400'000'000);  // 2026-01-15 12:00 UTC
  {
    ScopedClockOverride outer(t1);
    EXPECT_EQ(Instant::now(), t1);
    EXPECT_EQ(Instant::now(), t1);
    // The local date is already in 2027 while UTC is still in 2026.
    EXPECT_EQ(today_local(), D(2027, 1, 1));
    {
      ScopedClockOverride inner(t2);
      EXPECT_EQ(Instant::now(), t2);
      inner.set(t2.plus_seconds(-3600));  // clock set back
      EXPECT_EQ(Instant::now(), t2.plus_seconds(-3600));
      // advance_micros moves on from the last set value, not from t2 or the real time.
      inner.advance_micros(7);
      EXPECT_EQ(Instant::now(), t2.plus_seconds(-3600).plus_micros(7));
    }
    EXPECT_EQ(Instant::now(), t1);
  }
  // The real clock is back. LL makes the product 64-bit: 3,153,600,000 seconds would overflow a
  // 32-bit int.
  EXPECT_GT(Instant::now(), t1.plus_seconds(-100LL * 365 * 86400));
  EXPECT_NE(Instant::now(), t1);
}

// ---- Europe/Madrid ----

TEST(Madrid, ToMadridAcrossOffsetsAndTransitions) {
  struct Case {
    std::int64_t utc_micros;
    LocalDateTime local;
  };
  // At 01:00 UTC on 29 March local time jumps from 02:00 to 03:00; at 01:00 UTC on 25 October it
  // goes back from 03:00 to 02:00. The two 02:30 entries are 3600 s apart and differ locally in
  // the offset alone, so that field is needed to tell them apart.
  const Case cases[] = {
      {1'768'478'400'000'000, {D(2026, 1, 15), T(13, 0), 60}},                  // winter
      {1'784'116'800'000'000, {D(2026, 7, 15), T(14, 0), 120}},                 // summer
      {1'774'745'999'999'999, {D(2026, 3, 29), T(1, 59, 59, 999'999), 60}},     // just before the gap
      {1'774'746'000'000'000, {D(2026, 3, 29), T(3, 0), 120}},                  // gap closes at 01:00 UTC
      {1'792'888'200'000'000, {D(2026, 10, 25), T(2, 30), 120}},                // first 02:30
      {1'792'890'000'000'000, {D(2026, 10, 25), T(2, 0), 60}},                  // back to winter time
      {1'792'891'800'000'000, {D(2026, 10, 25), T(2, 30), 60}},                 // second 02:30
      {1'778'365'800'000'000, {D(2026, 5, 10), T(0, 30), 120}},                 // 00:30 local, 10 May
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(I(c.utc_micros).iso());
    const LocalDateTime local = to_madrid(I(c.utc_micros));
    EXPECT_EQ(local.date, c.local.date);
    EXPECT_EQ(local.time, c.local.time);
    EXPECT_EQ(local.utc_offset_minutes, c.local.utc_offset_minutes);
    EXPECT_EQ(local_date(I(c.utc_micros)), c.local.date);
  }
}

TEST(Madrid, FromMadridResolvesGapAndRepeatedHour) {
  struct Case {
    Date date;
    TimeOfDay time;
    std::int64_t utc_micros;
  };
  // A missing time is read with the winter offset, so 02:00 on 29 March gives the same instant as
  // 03:00 and two inputs can share one result. A repeated time takes the first pass, so 02:00 and
  // 03:00 on 25 October lie 7200 s apart.
  const Case cases[] = {
      {D(2026, 1, 15), T(13, 0), 1'768'478'400'000'000},
      {D(2026, 7, 15), T(14, 0), 1'784'116'800'000'000},
      {D(2026, 3, 29), T(1, 59, 59), 1'774'745'999'000'000},
      {D(2026, 3, 29), T(2, 0), 1'774'746'000'000'000},   // missing: read at +01:00
      {D(2026, 3, 29), T(2, 30), 1'774'747'800'000'000},  // missing: 01:30 UTC, 03:30 local
      {D(2026, 3, 29), T(3, 0), 1'774'746'000'000'000},
      {D(2026, 10, 25), T(1, 59, 59), 1'792'886'399'000'000},
      {D(2026, 10, 25), T(2, 0), 1'792'886'400'000'000},   // repeated: first, +02:00
      {D(2026, 10, 25), T(2, 30), 1'792'888'200'000'000},  // repeated: first, +02:00
      {D(2026, 10, 25), T(3, 0), 1'792'893'600'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date.iso() + " " + c.time.iso());
    EXPECT_EQ(from_madrid(c.date, c.time), I(c.utc_micros));
  }
  // A time in the gap does not round-trip: 02:30 comes back an hour later, in summer time.
  const LocalDateTime gap = to_madrid(from_madrid(D(2026, 3, 29), T(2, 30)));
  EXPECT_EQ(gap.time, T(3, 30));
  EXPECT_EQ(gap.utc_offset_minutes, 120);
}

TEST(Madrid, RoundTripsEveryQuarterHourOfTheTransitionDays) {
  for (const Date day : {D(2026, 3, 28), D(2026, 3, 29), D(2026, 10, 25), D(2026, 10, 26)}) {
    for (int minutes = 0; minutes < 24 * 60; minutes += 15) {
      // The optional holds a value here because minutes stays below 1440, inside the day.
      const TimeOfDay time = *TimeOfDay().plus_minutes(minutes);
      const bool in_gap = day == D(2026, 3, 29) && time.hour() == 2;
      // These four quarters do not exist locally and would come back in the hour from 03:00. The
      // repeated hour needs no exception, since both passes show the same local time.
      if (in_gap) continue;
      const LocalDateTime back = to_madrid(from_madrid(day, time));
      EXPECT_EQ(back.date, day) << time.hm();
      EXPECT_EQ(back.time, time) << day.iso();
    }
  }
}

TEST(Madrid, FormatMadrid) {
  const Instant t = I(1'778'365'800'000'000 + 45'000'000);  // 2026-05-10 00:30:45 local
  EXPECT_EQ(format_madrid(t, "%d/%m/%Y %H:%M"), "10/05/2026 00:30");
  EXPECT_EQ(format_madrid(t, "%Y-%m-%dT%H:%M:%S"), "2026-05-10T00:30:45");
  // %% gives one percent sign; an unknown letter and a lone % at the end are copied as they are.
  EXPECT_EQ(format_madrid(t, "100%% %q %"), "100% %q %");
}

}  // namespace
