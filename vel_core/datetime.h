#pragma once
// Calendar dates, wall-clock times and UTC instants. Business dates live in
// the zone Europe/Madrid; instants are stored in UTC with microseconds.
// The time-zone database is only touched in datetime.cpp.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vel::core {

// A calendar day of the proleptic Gregorian calendar, years 1 to 9999.
class Date {
 public:
  // 1970-01-01.
  constexpr Date() = default;

  // None unless the three form a real calendar day.
  static std::optional<Date> from_ymd(int year, int month, int day);
  // Exactly "YYYY-MM-DD": four-digit year, two-digit month and day.
  static std::optional<Date> parse_iso(std::string_view text);

  constexpr int year() const { return year_; }
  constexpr int month() const { return month_; }
  constexpr int day() const { return day_; }

  std::string iso() const;        // "2026-03-05"
  std::string dmy_slash() const;  // "05/03/2026"
  std::string dmy_dash() const;   // "05-03-2026"

  // Throws std::out_of_range when the result leaves years 1 to 9999.
  Date add_days(int days) const;
  // Days from this date to `other` (negative when `other` is earlier).
  int days_until(const Date& other) const;
  // ISO weekday: Monday 1 to Sunday 7.
  int weekday() const;

  constexpr auto operator<=>(const Date&) const = default;

 private:
  constexpr Date(int year, int month, int day) : year_(year), month_(month), day_(day) {}

  int year_ = 1970;
  int month_ = 1;
  int day_ = 1;
};

// A wall-clock time of day, without date or zone, to the microsecond.
class TimeOfDay {
 public:
  static constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

  // 00:00.
  constexpr TimeOfDay() = default;

  static std::optional<TimeOfDay> from_hms(int hour, int minute, int second = 0, int microsecond = 0);
  static std::optional<TimeOfDay> from_micros_since_midnight(std::int64_t micros);
  // Exactly "HH:MM", 00:00 to 23:59.
  static std::optional<TimeOfDay> parse_hm(std::string_view text);
  // "HH:MM", "HH:MM:SS" or "HH:MM:SS.f" with 1 to 6 fraction digits.
  static std::optional<TimeOfDay> parse_iso(std::string_view text);

  constexpr int hour() const { return static_cast<int>(micros_ / 3'600'000'000); }
  constexpr int minute() const { return static_cast<int>(micros_ / 60'000'000 % 60); }
  constexpr int second() const { return static_cast<int>(micros_ / 1'000'000 % 60); }
  constexpr int microsecond() const { return static_cast<int>(micros_ % 1'000'000); }
  constexpr int minutes_since_midnight() const { return static_cast<int>(micros_ / 60'000'000); }
  constexpr std::int64_t micros_since_midnight() const { return micros_; }

  // The time `minutes` later (or earlier when negative); none when that
  // leaves the day, so a range of slots never wraps past midnight.
  std::optional<TimeOfDay> plus_minutes(int minutes) const;

  std::string hm() const;   // "09:30"
  std::string iso() const;  // "09:30:00", or "09:30:00.250000" when microseconds are not zero

  constexpr auto operator<=>(const TimeOfDay&) const = default;

 private:
  constexpr explicit TimeOfDay(std::int64_t micros) : micros_(micros) {}

  std::int64_t micros_ = 0;
};

// A point in time: microseconds since the Unix epoch, in UTC.
class Instant {
 public:
  constexpr Instant() = default;

  static constexpr Instant from_unix_micros(std::int64_t micros) { return Instant(micros); }
  constexpr std::int64_t unix_micros() const { return micros_; }

  // The system clock to the microsecond, or the fixed time of the innermost
  // live ScopedClockOverride.
  static Instant now();

  constexpr Instant plus_micros(std::int64_t micros) const { return Instant(micros_ + micros); }
  constexpr Instant plus_seconds(std::int64_t seconds) const { return Instant(micros_ + seconds * 1'000'000); }
  friend constexpr std::chrono::microseconds operator-(const Instant& a, const Instant& b) {
    return std::chrono::microseconds(a.micros_ - b.micros_);
  }

  // Text forms below, and the Madrid conversions, throw std::out_of_range for
  // an instant whose date leaves years 1 to 9999 (parsing never yields one).
  // "2026-12-21T10:00:00.123456+00:00"; the fraction is left out when zero.
  std::string iso() const;
  // "2026-12-21 10:00:00.123456+00:00" (space separator), the row snapshot form.
  std::string snapshot_text() const;

  // ISO 8601 date and time: 'T' or ' ' between them, seconds optional, a
  // fraction of 1 to 6 digits, then 'Z', ±HH:MM or ±HHMM. A text without an
  // offset is refused. Anything invalid, or outside years 1 to 9999 in UTC,
  // gives none.
  static std::optional<Instant> parse_iso(std::string_view text);
  // The same, but a text without an offset is read as UTC.
  static std::optional<Instant> parse_iso_assume_utc(std::string_view text);

  constexpr auto operator<=>(const Instant&) const = default;

 private:
  constexpr explicit Instant(std::int64_t micros) : micros_(micros) {}

  std::int64_t micros_ = 0;
};

// A wall-clock reading in Europe/Madrid and the UTC offset in force then.
struct LocalDateTime {
  Date date;
  TimeOfDay time;
  int utc_offset_minutes = 0;

  bool operator==(const LocalDateTime&) const = default;
};

LocalDateTime to_madrid(Instant instant);

// The instant of a Madrid wall-clock reading. Around the daylight-saving
// changes:
// - a wall time that does not exist (last Sunday of March, 02:00 to 02:59) is
//   read with the offset in force before the gap, +01:00: 02:30 gives
//   01:30 UTC, which is 03:30 local;
// - a wall time that happens twice (last Sunday of October, 02:00 to 02:59)
//   takes its first occurrence, still in summer time, +02:00.
Instant from_madrid(const Date& date, const TimeOfDay& time);

// The calendar day in Europe/Madrid at `instant`.
Date local_date(Instant instant);
// Today's local date: local_date(Instant::now()).
Date today_local();

// Formats `instant` as Madrid wall-clock time. Conversions: %Y (four-digit
// year), %m, %d, %H, %M, %S (two digits each) and %% ; any other character
// is copied as is.
std::string format_madrid(Instant instant, std::string_view format);

// Makes Instant::now() return a fixed time, in every thread, while the object
// lives. Overrides nest: the destructor brings back whatever was in force
// before. Meant for tests.
class ScopedClockOverride {
 public:
  explicit ScopedClockOverride(Instant fixed);
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

  // Moves the fixed time, forwards or backwards.
  void set(Instant fixed);
  void advance_micros(std::int64_t micros);

 private:
  std::optional<Instant> previous_;
  Instant current_;
};

}  // namespace vel::core
