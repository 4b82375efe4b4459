/*
 * Pins the retry rules by value: which statuses may be tried again, how a Retry-After header
 * becomes milliseconds, and how long to pause before the next attempt. The pause joins the other
 * parts: a header that reads wins, up to a cap, and otherwise the doubling pause for the attempt
 * number applies.
 */
#include "relay/retry.h"

#include <gtest/gtest.h>

#include <limits>

namespace ferrylo::relay {
namespace {

TEST(Retry, RetryableStatusesAreExactlyTheListedOnes) {
  // The counter is wider than the uint16_t it is cast to: a 16-bit one would wrap after 65535 and
  // the loop would not end.
  for (uint32_t s = 0; s <= 65535; ++s) {
    const bool listed =
        s == 408 || s == 425 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
    EXPECT_EQ(is_retryable_status(static_cast<uint16_t>(s)), listed) << s;
  }
}

TEST(Retry, RetryAfterReadsOnlyWholeSeconds) {
  // Seconds become milliseconds and saturate: 18446744073709551 s still fits as ...551000, one
  // second more gives MAX. A number too big for 64 bits is unreadable instead, so it gives
  // nothing.
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  struct Case {
    HttpHeaders headers;
    std::optional<uint64_t> expected;
  } cases[] = {
      {{}, std::nullopt},
      {{{"Retry-After", "3"}}, 3000},
      {{{"retry-after", "0"}}, 0},
      {{{"RETRY-AFTER", "+4"}}, 4000},
      {{{"Retry-After", "007"}}, 7000},
      {{{"Retry-After", "18446744073709551"}}, 18446744073709551000u},
      {{{"Retry-After", "18446744073709552"}}, MAX},
      {{{"Retry-After", "18446744073709551615"}}, MAX},
      {{{"Retry-After", "18446744073709551616"}}, std::nullopt},
      {{{"Retry-After", "-1"}}, std::nullopt},
      {{{"Retry-After", "1.5"}}, std::nullopt},
      {{{"Retry-After", "+"}}, std::nullopt},
      {{{"Retry-After", ""}}, std::nullopt},
      {{{"Retry-After", "1 2"}}, std::nullopt},
      {{{"Retry-After", "1\t"}}, std::nullopt},
      {{{"Retry-After", "++1"}}, std::nullopt},
      {{{"Retry-After", "\xC2\xB9"}}, std::nullopt},
      {{{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      // Only the first header counts, even when a later one would read.
      {{{"Retry-After", "soon"}, {"Retry-After", "2"}}, std::nullopt},
      {{{"X-Other", "9"}, {"Retry-After", "2"}}, 2000},
  };
  for (const auto& c : cases) {
    const std::string shown = c.headers.empty() ? "(none)" : c.headers.front().second;
    EXPECT_EQ(retry_after_ms(c.headers), c.expected) << shown;
  }
}

TEST(Retry, PausesDoubleAndRetryAfterIsCapped) {
  // Attempts count from 1 and the pause is 900 ms doubled attempt - 1 times.
  EXPECT_EQ(retry_backoff_ms(1), 900u);
  EXPECT_EQ(retry_backoff_ms(2), 1800u);
  EXPECT_EQ(retry_backoff_ms(3), 3600u);
  EXPECT_EQ(retry_backoff_ms(4), 7200u);

  const auto answer = [](HttpHeaders headers) {
    return HttpResponse{
        .status = 503, .headers = std::move(headers), .body = {}, .body_complete = true};
  };
  // 20 s is cut to 8000 ms. A zero is a valid answer, so attempt 4 does not wait its 7200 ms,
  // while the unreadable 1.5 falls back to attempt 3's own 3600 ms.
  EXPECT_EQ(retry_pause_ms(answer({{"Retry-After", "3"}}), 1), 3000u);
  EXPECT_EQ(retry_pause_ms(answer({{"Retry-After", "20"}}), 1), 8000u);
  EXPECT_EQ(retry_pause_ms(answer({{"Retry-After", "0"}}), 4), 0u);
  EXPECT_EQ(retry_pause_ms(answer({{"Retry-After", "1.5"}}), 3), 3600u);
  EXPECT_EQ(retry_pause_ms(answer({}), 4), 7200u);
}

}  // namespace
}  // namespace ferrylo::relay
