#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace ferrylo::util {

// An instant in UTC: whole seconds since the Unix epoch and the nanoseconds within that second.
// Seconds rather than int64 nanoseconds, because a peer may send dates far beyond 2262.
struct UtcTime {
  int64_t seconds = 0;
  uint32_t nanos = 0;  // 0 to 999,999,999

  auto operator<=>(const UtcTime&) const = default;

  static UtcTime from_unix_millis(int64_t millis);
  int64_t unix_millis() const;
};

UtcTime utc_now();

// RFC 3339 with "Z" (the JSON form) or "+00:00" (database columns and query strings); the
// fraction is left out at 0 nanoseconds, else 3, 6 or 9 digits, whichever is exact.
std::string format_rfc3339_z(UtcTime t);
std::string format_rfc3339_offset(UtcTime t);

// Reads an RFC 3339 date-time with any offset. The date and time may be separated by 'T', 't'
// or a space, and the offset may also be "UTC" in any letter case. Failures carry the texts
// "input is out of range", "no possible date and time matching input", "input contains
// invalid characters", "premature end of input" or "trailing input". An instant outside
// 0000-01-01 to 9999-12-31 in UTC is out of range, whatever its offset: written in UTC it
// would need a fifth year digit or a sign.
Result<UtcTime> parse_rfc3339(std::string_view text);

// Reads an HTTP date in the one form a server may send, "Sun, 06 Nov 1994 08:49:37 GMT"
// (the day name is not checked against the date); none for any other text.
std::optional<UtcTime> parse_http_date(std::string_view text);

// Whether `t` lies within 0000-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z.
bool in_rfc3339_range(UtcTime t);

// strftime in the local time zone, e.g. "%Y-%m-%d %H:%M".
std::string format_local(UtcTime t, const char* pattern);
// strftime in UTC, e.g. "%Y%m%d-%H%M%S".
std::string format_utc(UtcTime t, const char* pattern);

// The local time zone's offset from UTC at `t`, in seconds east of UTC (0 when unknown).
int32_t local_utc_offset(UtcTime t);

// Whether `t` falls within years -262144 to 262143, the calendar range that date libraries
// commonly share; times beyond it are shown as unknown rather than as odd dates.
bool in_calendar_range(UtcTime t);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day);

}  // namespace ferrylo::util
