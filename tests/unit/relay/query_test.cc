/*
 * Pins the exact text that percent_encode and relay_url produce: query values are escaped byte by
 * byte, while base and path are joined as given.
 */
#include "relay/query.h"

#include <gtest/gtest.h>

namespace ferrylo::relay {
namespace {

TEST(Query, EncodesAllButTheUnreservedCharacters) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("HX-AB&C=D#E"), "HX-AB%26C%3DD%23E");
  EXPECT_EQ(percent_encode("2025-01-02T03:04:05.123+00:00"),
            "2025-01-02T03%3A04%3A05.123%2B00%3A00");
  EXPECT_EQ(percent_encode("a b/?%\xC3\xA9"), "a%20b%2F%3F%25%C3%A9");
  // The explicit length keeps the NUL byte; a bare literal would become an empty string.
  EXPECT_EQ(percent_encode(std::string("\0", 1)), "%00");
}

TEST(Query, AppendsPathAndQueryToTheBaseAsText) {
  EXPECT_EQ(relay_url("https://relay.example/api", "/v1/relay/pull",
                      {{"token", "a&b"}, {"deviceId", "3f2b8c1e-9a7d"}}),
            "https://relay.example/api/v1/relay/pull?token=a%26b&deviceId=3f2b8c1e-9a7d");
  // Joining adds or removes no slash, so a trailing one in the base is doubled.
  EXPECT_EQ(relay_url("http://h/", "/v1/pair/register"), "http://h//v1/pair/register");
  EXPECT_EQ(relay_url("", "/x", {{"k", ""}}), "/x?k=");
}

}  // namespace
}  // namespace ferrylo::relay
