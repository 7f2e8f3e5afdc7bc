/*
 * Parses, formats and converts dates, times and instants, with integer microseconds as the common
 * unit. Text is read through a Cursor and then checked by the range-checking factories, so invalid
 * input ends as an empty optional. Day arithmetic and zone conversion use the date library and
 * come back through from_sys_days, which throws outside years 1 to 9999. Instant::now() first
 * looks at a process-wide atomic that ScopedClockOverride sets and later restores, so nested
 * overrides must end in reverse order of creation.
 */
#include "vel_core/datetime.h"

#include <date/date.h>
#include <date/tz.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace vel::core {

namespace {

using Micros = std::chrono::microseconds;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerMinute = 60 * kMicrosPerSecond;
constexpr std::int64_t kMicrosPerHour = 60 * kMicrosPerMinute;

// Sentinel for "no clock override in force".
constexpr std::int64_t kNoOverride = std::numeric_limits<std::int64_t>::min();
// The minimum integer serves as the marker because 0 and ordinary negative values are real
// instants that a caller may fix.
std::atomic<std::int64_t> g_clock_override{kNoOverride};

// The local static looks the zone up once, on first use, even with several threads calling. If
// locate_zone throws, the static stays uninitialised and the next call tries again.
const date::time_zone* madrid_zone() {
  static const date::time_zone* zone = date::locate_zone("Europe/Madrid");
  return zone;
}

// A cursor over the text being parsed; every reader fails without moving on
// a mismatch, and the parse ends only when the whole text was consumed.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos == text.size(); }
  bool peek(char c) const { return pos < text.size() && text[pos] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos;
    return true;
  }
  // Exactly `count` decimal digits.
  bool digits(std::size_t count, int& out) {
    // The readers never move pos beyond the end of the text, so this unsigned subtraction cannot
    // wrap.
    if (text.size() - pos < count) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    // Position and output change only after every digit has passed, so a failed read leaves both
    // as they were.
    pos += count;
    out = value;
    return true;
  }
};

date::year_month_day to_ymd(const Date& d) {
  return date::year{d.year()} / date::month{static_cast<unsigned>(d.month())} /
         date::day{static_cast<unsigned>(d.day())};
}

date::sys_days to_sys_days(const Date& d) { return date::sys_days{to_ymd(d)}; }

// Every sys_days is a real day, so this fails only outside years 1..9999:
// a programming error, never the result of parsing a text.
Date from_sys_days(date::sys_days days) {
  const date::year_month_day ymd{days};
  const auto result = Date::from_ymd(static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                                     static_cast<int>(static_cast<unsigned>(ymd.day())));
  if (!result) throw std::out_of_range("Fecha fuera del intervalo de los años 1 a 9999");
  return *result;
}

// The instants whose UTC date lies in years 1..9999.
constexpr std::int64_t kMinInstantMicros = -62'135'596'800'000'000;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kMaxInstantMicros = 253'402'300'799'999'999;  // 9999-12-31T23:59:59.999999Z

bool parse_date(Cursor& c, Date& out) {
  int y = 0, m = 0, d = 0;
  if (!c.digits(4, y) || !c.take('-') || !c.digits(2, m) || !c.take('-') || !c.digits(2, d)) return false;
  // The digit pattern alone would accept 2026-02-30; from_ymd refuses it.
  const auto date = Date::from_ymd(y, m, d);
  if (!date) return false;
  out = *date;
  return true;
}

// "HH:MM[:SS[.f{1,6}]]".
bool parse_time(Cursor& c, TimeOfDay& out) {
  int h = 0, m = 0, s = 0, us = 0;
  if (!c.digits(2, h) || !c.take(':') || !c.digits(2, m)) return false;
  if (c.take(':')) {
    if (!c.digits(2, s)) return false;
    if (c.take('.')) {
      int count = 0;
      // Stops after six digits. A seventh stays unread and makes the whole parse fail, rather than
      // being rounded away.
      while (count < 6 && c.pos < c.text.size() && c.text[c.pos] >= '0' && c.text[c.pos] <= '9') {
        us = us * 10 + (c.text[c.pos] - '0');
        ++c.pos;
        ++count;
      }
      if (count == 0) return false;
      // Scales the digits to microseconds: ".25" is read as 25 with count 2, and four
      // multiplications by ten give 250000.
      for (int i = count; i < 6; ++i) us *= 10;
    }
  }
  const auto time = TimeOfDay::from_hms(h, m, s, us);
  if (!time) return false;
  out = *time;
  return true;
}

// "Z", "±HH:MM" or "±HHMM"; none when the text has no offset here.
enum class OffsetResult { absent, present, invalid };
OffsetResult parse_offset(Cursor& c, int& minutes) {
  if (c.take('Z')) {
    minutes = 0;
    return OffsetResult::present;
  }
  int sign = 0;
  if (c.take('+')) {
    sign = 1;
  } else if (c.take('-')) {
    sign = -1;
  } else {
    return OffsetResult::absent;
  }
  int h = 0, m = 0;
  // Once a sign has been taken, a malformed offset is invalid, not absent; otherwise a caller that
  // assumes UTC could mistake it for a text with no offset.
  if (!c.digits(2, h)) return OffsetResult::invalid;
  // The result is ignored because the colon is optional: "+01:30" and "+0130" both give 90.
  c.take(':');
  if (!c.digits(2, m) || h > 23 || m > 59) return OffsetResult::invalid;
  // The sign applies to the minutes as well as the hours: "-05:30" gives -330.
  minutes = sign * (h * 60 + m);
  return OffsetResult::present;
}

std::optional<Instant> parse_instant(std::string_view text, bool assume_utc) {
  Cursor c{text};
  Date date;
  TimeOfDay time;
  if (!parse_date(c, date)) return std::nullopt;
  if (!c.take('T') && !c.take(' ')) return std::nullopt;
  if (!parse_time(c, time)) return std::nullopt;
  int offset_minutes = 0;
  switch (parse_offset(c, offset_minutes)) {
    case OffsetResult::invalid:
      return std::nullopt;
    case OffsetResult::absent:
      if (!assume_utc) return std::nullopt;
      break;
    case OffsetResult::present:
      break;
  }
  // Trailing characters refuse the text, even after a complete date, time and offset.
  if (!c.at_end()) return std::nullopt;
  const std::int64_t local_micros =
      std::chrono::duration_cast<Micros>(to_sys_days(date).time_since_epoch()).count() + time.micros_since_midnight();
  // A zone ahead of UTC has a positive offset, which is subtracted: 12:00+02:00 becomes 10:00 UTC.
  const std::int64_t utc_micros = local_micros - offset_minutes * kMicrosPerMinute;
  // A valid local date can still leave the range once the offset is applied:
  // 0001-01-01T00:00+01:00 falls in the year before 1 in UTC and is refused.
  if (utc_micros < kMinInstantMicros || utc_micros > kMaxInstantMicros) return std::nullopt;
  return Instant::from_unix_micros(utc_micros);
}

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string four(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", v);
  return buf;
}

std::string fraction(int micros) {
  if (micros == 0) return {};
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%06d", micros);
  return buf;
}

// The UTC calendar day and time of day of an instant (floor division, so
// instants before 1970 work too).
void split_utc(Instant instant, Date& date, TimeOfDay& time) {
  const date::sys_time<Micros> tp{Micros{instant.unix_micros()}};
  const auto day = date::floor<date::days>(tp);
  date = from_sys_days(day);
  // Thanks to the floor the remainder lies between 0 and one microsecond less than a day, so the
  // optional always holds a value. Instant -1 gives 1969-12-31 and 23:59:59.999999.
  time = *TimeOfDay::from_micros_since_midnight((tp - day).count());
}

std::string aware_text(Instant instant, char separator) {
  Date date;
  TimeOfDay time;
  split_utc(instant, date, time);
  return date.iso() + separator + time.hm() + ':' + two(time.second()) + fraction(time.microsecond()) + "+00:00";
}

}  // namespace

// ---- Date ----

std::optional<Date> Date::from_ymd(int year, int month, int day) {
  // The ranges are checked on the plain integers first, because the library keeps months and days
  // in narrower types where a large number could turn into a valid one.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  const date::year_month_day ymd =
      date::year{year} / date::month{static_cast<unsigned>(month)} / date::day{static_cast<unsigned>(day)};
  // Catches days that the particular month lacks: 2024-02-29 passes, 2023-02-29 does not.
  if (!ymd.ok()) return std::nullopt;
  return Date(year, month, day);
}

std::optional<Date> Date::parse_iso(std::string_view text) {
  Cursor c{text};
  Date date;
  if (!parse_date(c, date) || !c.at_end()) return std::nullopt;
  return date;
}

std::string Date::iso() const { return four(year_) + '-' + two(month_) + '-' + two(day_); }
std::string Date::dmy_slash() const { return two(day_) + '/' + two(month_) + '/' + four(year_); }
std::string Date::dmy_dash() const { return two(day_) + '-' + two(month_) + '-' + four(year_); }

Date Date::add_days(int days) const {
  // Any larger step leaves years 1..9999 from every valid date; refusing it
  // early also keeps the day count from overflowing.
  constexpr int kMaxStep = 3'652'059;
  // The first and last valid dates are 3,652,058 days apart. A step that passes this check can
  // still leave the range, and then from_sys_days throws.
  if (days > kMaxStep || days < -kMaxStep) throw std::out_of_range("Fecha fuera del intervalo de los años 1 a 9999");
  return from_sys_days(to_sys_days(*this) + date::days{days});
}

int Date::days_until(const Date& other) const { return (to_sys_days(other) - to_sys_days(*this)).count(); }

int Date::weekday() const { return static_cast<int>(date::weekday{to_sys_days(*this)}.iso_encoding()); }

// ---- TimeOfDay ----

std::optional<TimeOfDay> TimeOfDay::from_hms(int hour, int minute, int second, int microsecond) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || microsecond < 0 ||
      microsecond > 999'999) {
    return std::nullopt;
  }
  // The 64-bit constants widen each product before it can overflow an int: 23 hours are already
  // 82,800,000,000 microseconds.
  return TimeOfDay(hour * kMicrosPerHour + minute * kMicrosPerMinute + second * kMicrosPerSecond + microsecond);
}

std::optional<TimeOfDay> TimeOfDay::from_micros_since_midnight(std::int64_t micros) {
  // The upper bound is exclusive, so 24:00 is not a time of day.
  if (micros < 0 || micros >= kMicrosPerDay) return std::nullopt;
  return TimeOfDay(micros);
}

std::optional<TimeOfDay> TimeOfDay::parse_hm(std::string_view text) {
  Cursor c{text};
  int h = 0, m = 0;
  if (!c.digits(2, h) || !c.take(':') || !c.digits(2, m) || !c.at_end()) return std::nullopt;
  return from_hms(h, m);
}

std::optional<TimeOfDay> TimeOfDay::parse_iso(std::string_view text) {
  Cursor c{text};
  TimeOfDay time;
  if (!parse_time(c, time) || !c.at_end()) return std::nullopt;
  return time;
}

std::optional<TimeOfDay> TimeOfDay::plus_minutes(int minutes) const {
  // The sum is checked, not wrapped: 23:30 plus 45 minutes would be 24:15 and gives none.
  return from_micros_since_midnight(micros_ + minutes * kMicrosPerMinute);
}

std::string TimeOfDay::hm() const { return two(hour()) + ':' + two(minute()); }

std::string TimeOfDay::iso() const { return hm() + ':' + two(second()) + fraction(microsecond()); }

// ---- Instant ----

Instant Instant::now() {
  const std::int64_t fixed = g_clock_override.load(std::memory_order_acquire);
  if (fixed != kNoOverride) return from_unix_micros(fixed);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // The system clock may tick finer than a microsecond; floor drops the excess towards the past.
  return from_unix_micros(std::chrono::floor<Micros>(since_epoch).count());
}

std::string Instant::iso() const { return aware_text(*this, 'T'); }
std::string Instant::snapshot_text() const { return aware_text(*this, ' '); }

std::optional<Instant> Instant::parse_iso(std::string_view text) { return parse_instant(text, false); }
std::optional<Instant> Instant::parse_iso_assume_utc(std::string_view text) { return parse_instant(text, true); }

// ---- Europe/Madrid ----

LocalDateTime to_madrid(Instant instant) {
  const date::sys_time<Micros> tp{Micros{instant.unix_micros()}};
  // The zone lookup takes whole seconds. Flooring keeps an instant just before an offset change on
  // the earlier side, also before 1970, where truncation would round up.
  const date::sys_info info = madrid_zone()->get_info(date::floor<std::chrono::seconds>(tp));
  const std::int64_t offset_seconds = info.offset.count();
  LocalDateTime local;
  // Shifting the instant by the offset and splitting it as if it were UTC yields the local
  // reading: 2026-07-01 22:30 UTC plus 7200 seconds gives 2026-07-02 00:30.
  split_utc(instant.plus_seconds(offset_seconds), local.date, local.time);
  local.utc_offset_minutes = static_cast<int>(offset_seconds / 60);
  return local;
}

Instant from_madrid(const Date& date, const TimeOfDay& time) {
  const date::local_time<Micros> local{date::local_days{to_ymd(date)}.time_since_epoch() +
                                       Micros{time.micros_since_midnight()}};
  // For a unique time `first` is the only offset; in a gap it is the offset
  // before the gap; for a repeated time it is the first occurrence's.
  const date::local_info info = madrid_zone()->get_info(date::floor<std::chrono::seconds>(local));
  // Subtracts the offset chosen above. On 2026-10-25, 02:30 happens twice; the first occurrence
  // has +02:00, so the result is 00:30 UTC.
  const std::int64_t utc_micros =
      local.time_since_epoch().count() - std::chrono::duration_cast<Micros>(info.first.offset).count();
  return Instant::from_unix_micros(utc_micros);
}

Date local_date(Instant instant) { return to_madrid(instant).date; }

Date today_local() { return local_date(Instant::now()); }

std::string format_madrid(Instant instant, std::string_view format) {
  const LocalDateTime local = to_madrid(instant);
  std::string out;
  out.reserve(format.size() + 8);
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A lone '%' at the very end has no conversion letter after it and is copied as it stands.
    if (format[i] != '%' || i + 1 == format.size()) {
      out.push_back(format[i]);
      continue;
    }
    switch (format[++i]) {
      case 'Y': out += four(local.date.year()); break;
      case 'm': out += two(local.date.month()); break;
      case 'd': out += two(local.date.day()); break;
      case 'H': out += two(local.time.hour()); break;
      case 'M': out += two(local.time.minute()); break;
      case 'S': out += two(local.time.second()); break;
      case '%': out.push_back('%'); break;
      // An unknown conversion keeps both characters, so "%y" comes out as "%y".
      default:
        out.push_back('%');
        out.push_back(format[i]);
    }
  }
  return out;
}

// ---- ScopedClockOverride ----

ScopedClockOverride::ScopedClockOverride(Instant fixed) : current_(fixed) {
  // The exchange reads the old value and installs the new one in a single step, so no other
  // thread's change can slip in between.
  const std::int64_t before = g_clock_override.exchange(fixed.unix_micros(), std::memory_order_acq_rel);
  if (before != kNoOverride) previous_ = Instant::from_unix_micros(before);
}

ScopedClockOverride::~ScopedClockOverride() {
  // Restores the value captured at construction, whatever set() has done since; an empty previous_
  // returns to the system clock.
  g_clock_override.store(previous_ ? previous_->unix_micros() : kNoOverride, std::memory_order_release);
}

void ScopedClockOverride::set(Instant fixed) {
  // advance_micros steps from this copy, not from the shared atomic. previous_ stays untouched, so
  // moving the clock does not affect what the destructor restores.
  current_ = fixed;
  g_clock_override.store(fixed.unix_micros(), std::memory_order_release);
}

void ScopedClockOverride::advance_micros(std::int64_t micros) { set(current_.plus_micros(micros)); }

}  // namespace vel::core
