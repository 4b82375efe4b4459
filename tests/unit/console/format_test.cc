/*
 * Tests the short human-readable forms of sizes, durations, ids, text previews and ages. Each
 * table pairs an input with its exact output, with rows chosen at the edges where the unit, the
 * rounding or the cut changes.
 */
#include "console/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace ferrylo::console {
namespace {

// One character in two bytes, so that cutting by bytes and cutting by characters give different
// results.
constexpr std::string_view E_ACUTE = "\xC3\xA9";

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(FormatBytes, UnitsAndRounding) {
  // The unit is chosen before rounding: 1048575 is just under 1024 KB, so it shows as 1024 KB and
  // not 1.0 MB. TB is the largest unit, so 2^50 bytes stay 1024 TB and the maximum is 2^64 / 2^40
  // = 16777216 TB.
  struct Case {
    uint64_t size;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25: a tie, to even
      {1331, "1.3 KB"},
      {1536, "1.5 KB"},
      {10239, "10.0 KB"},  // 9.999 keeps its decimal: it was below 10
      {10240, "10 KB"},
      {10752, "10 KB"},  // 10.5: a tie, to even
      {11776, "12 KB"},  // 11.5: a tie, to even
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {uint64_t{1} << 40, "1.0 TB"},
      {uint64_t{1} << 50, "1024 TB"},
      {std::numeric_limits<uint64_t>::max(), "16777216 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.size), c.text) << c.size;
}

TEST(FormatElapsed, SecondsMinutesHours) {
  // From one hour up the seconds are dropped, and hours are not folded into days: 90061 is 25 *
  // 3600 + 61, shown as 25h 01m.
  struct Case {
    uint64_t seconds;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {59, "59s"},
      {60, "1m 00s"},
      {61, "1m 01s"},
      {3599, "59m 59s"},
      {3600, "1h 00m"},
      {3660, "1h 01m"},
      {90061, "25h 01m"},
      {std::numeric_limits<uint64_t>::max(), "5124095576030431h 00m"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(c.seconds), c.text) << c.seconds;
}

TEST(ShortId, CutsLongIdsKeepingCharactersWhole) {
  // Ten characters are kept whole; from eleven on, the first six and the last four remain around
  // two dots.
  struct Case {
    std::string id;
    std::string text;
  } cases[] = {
      {"", ""},
      {"abcdefghij", "abcdefghij"},
      {"abcdefghijk", "abcdef..hijk"},
      {"3f2b8c1e-5d4a-4b7e-8c1f-9a7d4c2e1b0f", "3f2b8c..1b0f"},
      // A peer's id with multi-byte characters is cut by characters, never inside one.
      {repeat(E_ACUTE, 10), repeat(E_ACUTE, 10)},
      {repeat(E_ACUTE, 11), repeat(E_ACUTE, 6) + ".." + repeat(E_ACUTE, 4)},
      {"\xE2\x82\xAC"
       "bcdefghij\xF0\x9F\x98\x80",
       "\xE2\x82\xAC"
       "bcdef..hij\xF0\x9F\x98\x80"},
      // Bytes that are not UTF-8 show as U+FFFD rather than as half a character.
      {"abcdefghij\xFF", "abcdef..hij\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_id(c.id), c.text) << c.id;
}

TEST(SqueezeText, FlattensAndCutsByScalarValues) {
  const std::string twenty = "abcdefghijklmnopqrst";
  // The limit counts the kept text without the dots, so a cut result can be limit + 3 characters
  // long. A newline becomes a space while a carriage return stays.
  struct Case {
    std::string text;
    size_t limit;
    std::string squeezed;
  } cases[] = {
      {"a\nb", 20, "a b"},
      {twenty, 20, twenty},
      {twenty + "u", 20, twenty + "..."},
      {"one\r\ntwo", 20, "one\r two"},
      {"\n\n", 1, " ..."},
      {"", 5, ""},
      // Twenty two-byte characters fit a limit of 20; a 21st is cut off whole.
      {repeat(E_ACUTE, 20), 20, repeat(E_ACUTE, 20)},
      {repeat(E_ACUTE, 21), 20, repeat(E_ACUTE, 20) + "..."},
      {"\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9x", 3, "\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9..."},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 2, "\xE6\x97\xA5\xE6\x9C\xAC..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(squeeze_text(c.text, c.limit), c.squeezed) << c.text << " / " << c.limit;
  }
}

TEST(RelativeAge, TruncatesTowardZero) {
  // A negative age, from a time ahead of the clock, shows as 0s.
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "0s ago"},    {59, "59s ago"},    {60, "1m ago"},    {3599, "59m ago"},
      {3600, "1h ago"}, {86399, "23h ago"}, {86400, "1d ago"}, {-10, "0s ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_age(c.seconds), c.text) << c.seconds;

  const util::UtcTime now{1'700'000'000, 100'000'000};
  // 59.9 seconds is not yet a minute.
  EXPECT_EQ(relative_age({now.seconds - 60, 200'000'000}, now), "59s ago");
  // With equal fractions the difference is exactly 60 seconds, enough for the minute.
  EXPECT_EQ(relative_age({now.seconds - 60, 100'000'000}, now), "1m ago");
  EXPECT_EQ(relative_age({now.seconds + 5, 0}, now), "0s ago");
  // The true difference, 1.7 billion plus 2^63, does not fit in int64_t. The age has to stop at
  // the largest value, as a wrapped negative one would show as 0s.
  EXPECT_EQ(relative_age({std::numeric_limits<int64_t>::min(), 0}, now),
            format_age(std::numeric_limits<int64_t>::max()));
}

}  // namespace
}  // namespace ferrylo::console
