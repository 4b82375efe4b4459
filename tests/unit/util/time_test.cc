/*
 * Pins down how UTC instants, held as Unix seconds plus nanoseconds, are written as RFC 3339 text,
 * read back from it, read from HTTP dates and converted to and from milliseconds. Most tests walk
 * a table of cases and stream the input text into the failure message. Formatting is checked
 * against literal strings first, and the parsing tests then use it to show which instant was read.
 */
#include "util/time.h"

#include <gtest/gtest.h>

namespace ferrylo::util {
namespace {

// The fraction takes the shortest group of three digits that loses nothing: 120'000'000 ns fits in
// .120, while 1'500'000 ns is 1.5 ms and so needs six digits, .001500.
TEST(Time, WritesZeroThreeSixOrNineFractionDigits) {
  const int64_t base = 1'700'000'000;  // 2023-11-14T22:13:20Z
  struct Case {
    uint32_t nanos;
    const char* z;
  } cases[] = {
      {0, "2023-11-14T22:13:20Z"},
      {120'000'000, "2023-11-14T22:13:20.120Z"},
      {1'500'000, "2023-11-14T22:13:20.001500Z"},
      {123'456'789, "2023-11-14T22:13:20.123456789Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_z({base, c.nanos}), c.z);
  }
  EXPECT_EQ(format_rfc3339_offset({base, 5'000'000}), "2023-11-14T22:13:20.005+00:00");
  EXPECT_EQ(format_rfc3339_z({0, 0}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_z({-1, 0}), "1969-12-31T23:59:59Z");
  // A year of other than four digits is written with its sign.
  EXPECT_EQ(format_rfc3339_z({253'402'300'800, 7}), "+10000-01-01T00:00:00.000000007Z");
  // One second before 0000-01-01T00:00:00Z, which is -62'167'219'200, so the year turns negative
  // and gets its sign.
  EXPECT_EQ(format_rfc3339_z({-62'167'219'201, 0}), "-0001-12-31T23:59:59Z");
}

TEST(Time, ReadsOffsetsSeparatorsAndTheUtcWord) {
  const auto ten = parse_rfc3339("2024-05-01T10:00:00Z");
  ASSERT_TRUE(ten);
  // Each text names the same instant once its offset is subtracted: 09:30 at -00:30 is 10:00 UTC.
  for (const char* text :
       {"2024-05-01T12:00:00+02:00", "2024-05-01 10:00:00Z", "2024-05-01t10:00:00z",
        "2024-05-01T10:00:00utc", "2024-05-01T09:30:00-00:30", "2024-05-01T10:00:00+00:00"}) {
    auto t = parse_rfc3339(text);
    ASSERT_TRUE(t) << text << ": " << t.error().text();
    EXPECT_EQ(*t, *ten) << text;
  }
  // Ten fraction digits are accepted, but only nine fit in nanos, so the last 1 is dropped.
  auto fine = parse_rfc3339("2024-05-01T10:00:00.1234567891Z");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->nanos, 123'456'789u);
}

// The range is judged after the offset is applied, not on the written year: 00:59:00+00:59 lands
// exactly on the first second of year 0, and one second less falls into year -1.
TEST(Time, ReadsOnlyInstantsWhoseUtcYearHasFourDigits) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: refused as out of range
  } cases[] = {
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"0000-01-01T00:59:00+00:59", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59+00:01", "9999-12-31T23:58:59Z"},
      {"0000-01-01T00:00:00+01:00", nullptr},  // year -1 in UTC
      {"0000-01-01T00:58:59+00:59", nullptr},
      {"9999-12-31T23:59:59-00:01", nullptr},  // year 10000 in UTC
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    if (c.utc == nullptr) {
      // ASSERT leaves the test on failure, so error() is not asked of a successful result.
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().text(), "input is out of range") << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(format_rfc3339_z(*t), c.utc) << c.text;
    // What is read can be written and read back.
    EXPECT_EQ(parse_rfc3339(format_rfc3339_offset(*t)), t) << c.text;
  }
}

// A field beyond its own limits, such as month 13 or hour 24, gets a different text from a day
// that its month lacks.
TEST(Time, RejectsWithTheCalendarTexts) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "no possible date and time matching input"},
      {"2024-05-01T10:00", "premature end of input"},
      {"2024-05-01T10:00:00", "premature end of input"},
      {"2024-05-01X10:00:00Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00Zjunk", "trailing input"},
      {"2024-05-01T10:00:00.Z", "input contains invalid characters"},
      {"", "premature end of input"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().text(), c.error) << c.text;
  }
  // The same day that 2023 refuses is accepted in a leap year.
  EXPECT_TRUE(parse_rfc3339("2024-02-29T00:00:00Z"));
}

// A leap second is read as the second before it: 23:59:60 gives 1'709'251'199, which is 23:59:59.
TEST(Time, ReadsTheHttpDateFormOnly) {
  const UtcTime rfc_example{784'111'777, 0};  // 1994-11-06T08:49:37Z
  struct Case {
    const char* text;
    std::optional<UtcTime> read;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", rfc_example},
      {"Thu, 29 Feb 2024 23:59:60 GMT", UtcTime{1'709'251'199, 0}},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},  // the obsolete forms
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:3x GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"", std::nullopt},
  };
  // Comparing whole optionals checks refusal and value in one step.
  for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text), c.read) << c.text;
}

TEST(Time, MillisecondsRoundTrip) {
  // Seconds round down and nanos count forward from there: -1 s + 999 ms = -1 ms.
  EXPECT_EQ(UtcTime::from_unix_millis(-1), (UtcTime{-1, 999'000'000}));
  EXPECT_EQ(UtcTime::from_unix_millis(1'700'000'000'123).unix_millis(), 1'700'000'000'123);
  // The ends of the range, which a peer's time stamp may hold.
  EXPECT_EQ(UtcTime::from_unix_millis(INT64_MIN), (UtcTime{-9'223'372'036'854'776, 192'000'000}));
  // The digits split directly here into ...775 s and 807 ms, while the minimum rounds down to
  // -...776 s and adds 192 ms to reach -...775'808 ms.
  EXPECT_EQ(UtcTime::from_unix_millis(INT64_MAX), (UtcTime{9'223'372'036'854'775, 807'000'000}));
}

}  // namespace
}  // namespace ferrylo::util
