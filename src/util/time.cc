/*
 * Converts instants between UtcTime, RFC 3339 text, HTTP dates and strftime output. Seconds are
 * split into a day number and a second of the day; civil_from_days and days_from_civil turn day
 * numbers into calendar dates and back. Seconds may be negative while nanos counts forward, so
 * splits must round down, not towards zero. parse_rfc3339 walks its text from left to right with a
 * Scanner, checking the shape first and the ranges afterwards.
 */
#include "util/time.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace ferrylo::util {
namespace {

constexpr int64_t SECONDS_PER_DAY = 86400;

// Rounds down where C++ division truncates towards zero: -1 / 86400 is 0 in C++ but -1 here, which
// puts the last second of 1969 on day -1. The subtracted condition is 1 only when there is a
// remainder and the signs differ.
int64_t floor_div(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Writes `value` as exactly `width` digits, with leading zeros.
char* put_digits(char* at, uint64_t value, int width) {
  // Filled from the last digit backwards. Digits beyond width would be lost, so the value must
  // fit.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

std::string format_rfc3339(UtcTime t, std::string_view offset) {
  const int64_t days = floor_div(t.seconds, SECONDS_PER_DAY);
  // Since days is rounded down, this lies in 0 to 86399 even before 1970: -1 gives day -1 and
  // second 86399.
  const auto secs = static_cast<uint64_t>(t.seconds - days * SECONDS_PER_DAY);
  int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  // Written by hand: a list prints several for every item.
  char buf[64];
  // Even the largest int64 count of seconds gives a year of only twelve digits, so the text fits
  // in buf.
  char* at = buf;
  if (year >= 0 && year <= 9999) {
    at = put_digits(at, static_cast<uint64_t>(year), 4);
  } else {
    // A sign and at least four digits, so year -1 becomes -0001 and 10000 becomes +10000.
    const std::string signed_year = fmt::format("{:+05}", year);
    at = std::copy(signed_year.begin(), signed_year.end(), at);
  }
  *at++ = '-';
  at = put_digits(at, month, 2);
  *at++ = '-';
  at = put_digits(at, day, 2);
  *at++ = 'T';
  at = put_digits(at, secs / 3600, 2);
  *at++ = ':';
  at = put_digits(at, secs / 60 % 60, 2);
  *at++ = ':';
  at = put_digits(at, secs % 60, 2);
  if (t.nanos != 0) {
    *at++ = '.';
    // Picks the shortest exact form: 500,000,000 ns gives .500, 1,500,000 gives .001500 and 1,500
    // gives .000001500.
    if (t.nanos % 1'000'000 == 0) {
      at = put_digits(at, t.nanos / 1'000'000, 3);
    } else if (t.nanos % 1'000 == 0) {
      at = put_digits(at, t.nanos / 1'000, 6);
    } else {
      at = put_digits(at, t.nanos, 9);
    }
  }
  std::string out(buf, at);
  out += offset;
  return out;
}

// A cursor over the text being parsed. peek and skip do not look for the end, so done or remaining
// must be asked first; digits and literal do that themselves and leave the cursor on the character
// that failed.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  void skip() { ++pos_; }
  size_t remaining() const { return s_.size() - pos_; }
  std::string_view rest() const { return s_.substr(pos_); }
  void advance(size_t n) { pos_ += n; }

  // Exactly `n` digits.
  Status digits(int n, int64_t& value) {
    value = 0;
    for (int i = 0; i < n; ++i) {
      if (done()) return fail_message("premature end of input");
      const char c = peek();
      if (c < '0' || c > '9') return fail_message("input contains invalid characters");
      value = value * 10 + (c - '0');
      skip();
    }
    return {};
  }

  Status literal(char want) {
    if (done()) return fail_message("premature end of input");
    if (peek() != want) return fail_message("input contains invalid characters");
    skip();
    return {};
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Setting bit 0x20 folds an ASCII capital to its small letter, so only the two cases of each
// letter match.
bool is_utc_word(std::string_view w) {
  return w.size() == 3 && (w[0] | 0x20) == 'u' && (w[1] | 0x20) == 't' && (w[2] | 0x20) == 'c';
}

bool is_leap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(int64_t y, unsigned m) {
  // Indexed by m - 1, so callers must have confirmed that the month is 1 to 12.
  static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : DAYS[m - 1];
}

}  // namespace

UtcTime UtcTime::from_unix_millis(int64_t millis) {
  // The remainder is taken directly: secs * 1000 overflows near the ends of the range, and a
  // peer's time stamp may lie there.
  int64_t secs = millis / 1000;
  int64_t rest = millis % 1000;
  // Makes the remainder count forward from an earlier second: -1 ms becomes second -1 with
  // 999,000,000 ns.
  if (rest < 0) {
    rest += 1000;
    --secs;
  }
  return {secs, static_cast<uint32_t>(rest * 1'000'000)};
}

int64_t UtcTime::unix_millis() const {
  // Digits finer than a millisecond are dropped, which rounds towards the past because nanos
  // counts forward. The product must fit in int64, so seconds may reach about 9.2e15 either way.
  return seconds * 1000 + nanos / 1'000'000;
}

UtcTime utc_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

std::string format_rfc3339_z(UtcTime t) {
  return format_rfc3339(t, "Z");
}
std::string format_rfc3339_offset(UtcTime t) {
  return format_rfc3339(t, "+00:00");
}

Result<UtcTime> parse_rfc3339(std::string_view text) {
  Scanner in(text);
  int64_t year, month, day, hour, minute, second;
  TRY_STATUS(in.digits(4, year));
  TRY_STATUS(in.literal('-'));
  TRY_STATUS(in.digits(2, month));
  TRY_STATUS(in.literal('-'));
  TRY_STATUS(in.digits(2, day));
  if (in.done()) return fail_message("premature end of input");
  if (in.peek() != 'T' && in.peek() != 't' && in.peek() != ' ') {
    return fail_message("input contains invalid characters");
  }
  in.skip();
  TRY_STATUS(in.digits(2, hour));
  TRY_STATUS(in.literal(':'));
  TRY_STATUS(in.digits(2, minute));
  TRY_STATUS(in.literal(':'));
  TRY_STATUS(in.digits(2, second));
  uint32_t nanos = 0;
  if (!in.done() && in.peek() == '.') {
    in.skip();
    // Counts every fraction digit, including the dropped ones, to tell a bare point from a
    // fraction and to know how far to scale.
    int count = 0;
    while (!in.done() && in.peek() >= '0' && in.peek() <= '9') {
      // Digits beyond the ninth are read and dropped.
      if (count < 9) nanos = nanos * 10 + static_cast<uint32_t>(in.peek() - '0');
      ++count;
      in.skip();
    }
    if (count == 0) {
      return fail_message(in.done() ? "premature end of input"
                                    : "input contains invalid characters");
    }
    // Scales a short fraction to nanoseconds: .5 is read as 5 and multiplied by ten eight times,
    // giving 500,000,000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  if (in.done()) return fail_message("premature end of input");
  int64_t offset_seconds = 0;
  const char sign = in.peek();
  if (sign == 'Z' || sign == 'z') {
    in.skip();
  } else if (in.remaining() >= 3 && is_utc_word(in.rest().substr(0, 3))) {
    in.advance(3);
  } else if (sign == '+' || sign == '-') {
    in.skip();
    int64_t oh, om;
    TRY_STATUS(in.digits(2, oh));
    TRY_STATUS(in.literal(':'));
    TRY_STATUS(in.digits(2, om));
    if (oh > 23 || om > 59) return fail_message("input is out of range");
    // Positive east of UTC. It is subtracted below, so 01:00+02:00 becomes 23:00 UTC on the day
    // before.
    offset_seconds = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  } else {
    return fail_message("input contains invalid characters");
  }
  if (!in.done()) return fail_message("trailing input");

  // A leap second, 60, is refused here, unlike in parse_http_date.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return fail_message("input is out of range");
  }
  // Needs the month check above, as days_in_month indexes a table. A date such as 30 February
  // passes that check and gets its own message here.
  if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) {
    return fail_message("no possible date and time matching input");
  }
  const int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const UtcTime t{days * SECONDS_PER_DAY + hour * 3600 + minute * 60 + second - offset_seconds,
                  nanos};
  // Refused here, so no reader passes on an instant that the four-digit writer cannot show.
  if (!in_rfc3339_range(t)) return fail_message("input is out of range");
  return t;
}

std::optional<UtcTime> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters at fixed places.
  constexpr std::string_view MONTHS = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // The length is tested first because the later substr calls and indexes rely on all 29
  // characters being there.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT" ||
      text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':') {
    return std::nullopt;
  }
  // Accepts digits alone, so a day padded with a space or a signed number gives none.
  const auto number = [&](size_t at, size_t len) -> std::optional<int64_t> {
    int64_t n = 0;
    for (const char c : text.substr(at, len)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const size_t month_at = MONTHS.find(text.substr(8, 3));
  const auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
             second = number(23, 2);
  // A match must start on a multiple of three: "anF" is found at 1 and refused, while "Nov" is
  // found at 30 and gives month 30 / 3 + 1 = 11.
  if (month_at == std::string_view::npos || month_at % 3 != 0 || !day || !year || !hour ||
      !minute || !second) {
    return std::nullopt;
  }
  const auto month = static_cast<unsigned>(month_at / 3 + 1);
  // A leap second (60) is read as the second before the next minute.
  if (*day < 1 || *day > static_cast<int64_t>(days_in_month(*year, month)) || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  return UtcTime{days_from_civil(*year, month, static_cast<unsigned>(*day)) * SECONDS_PER_DAY +
                     *hour * 3600 + *minute * 60 + std::min<int64_t>(*second, 59),
                 0};
}

bool in_rfc3339_range(UtcTime t) {
  // Both bounds are worked out once, on the first call. nanos needs no test, because any fraction
  // of the last second still belongs to it.
  static const int64_t first = days_from_civil(0, 1, 1) * SECONDS_PER_DAY;
  static const int64_t last = days_from_civil(9999, 12, 31) * SECONDS_PER_DAY + SECONDS_PER_DAY - 1;
  return t.seconds >= first && t.seconds <= last;
}

namespace {

std::string format_broken_down(UtcTime t, const char* pattern, tm* (*convert)(const time_t*, tm*)) {
  const time_t secs = static_cast<time_t>(t.seconds);
  tm parts{};
  // The conversion fails when the year does not fit in tm, and the result is then empty.
  if (convert(&secs, &parts) == nullptr) return {};
  char buf[128];
  // strftime returns 0 when the text does not fit in buf, which also gives an empty string.
  const size_t n = strftime(buf, sizeof buf, pattern, &parts);
  return std::string(buf, n);
}

}  // namespace

std::string format_local(UtcTime t, const char* pattern) {
  return format_broken_down(t, pattern, localtime_r);
}

std::string format_utc(UtcTime t, const char* pattern) {
  return format_broken_down(t, pattern, gmtime_r);
}

int32_t local_utc_offset(UtcTime t) {
  const time_t secs = static_cast<time_t>(t.seconds);
  tm parts{};
  if (localtime_r(&secs, &parts) == nullptr) return 0;
  // The offset in force at that instant, daylight saving included, so it can differ between two
  // times in one zone.
  return static_cast<int32_t>(parts.tm_gmtoff);
}

bool in_calendar_range(UtcTime t) {
  int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(floor_div(t.seconds, SECONDS_PER_DAY), year, month, day);
  return year >= -262'144 && year <= 262'143;
}

// Howard Hinnant's algorithms for the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, with January and February belonging to the year before, so that
  // a leap day comes last and shifts no later month.
  y -= m <= 2;
  // An era is 400 years, or 146097 days, after which the calendar repeats. Subtracting 399 from a
  // negative year makes the division round down, which keeps yoe in 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 gives the days before it: 0 for March, 31 for
  // April, 61 for May. The -3 wraps in unsigned arithmetic and still yields the right month.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself, era is 4,
  // yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters only on the final day of
  // an era: for doe 146096 it gives 145999 / 365 = 399, where 146000 would give year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  // Turns the March-based month back: 0 to 9 become March to December, 10 and 11 January and
  // February, for which the next line adds the year taken off by the March count.
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2);
}

}  // namespace ferrylo::util
