#pragma once

// Text helpers of the loopback relay: query strings, timestamps, Base64 and SHA-256.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrylo::test_relay {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes; a '+' stays a '+' (timestamps carry "+00:00" unescaped), and a '%' not
// followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// Splits a raw query ("a=1&b=2", without the '?') into decoded pairs, in order.
QueryPairs parse_query(std::string_view raw_query);

// The first value under key, or none.
std::optional<std::string> query_value(const QueryPairs& query, std::string_view key);

// An instant in UTC, to compare and match timestamps written with "Z" (JSON) or "+00:00"
// (query strings) and with 0 to 9 fraction digits.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  auto operator<=>(const Instant&) const = default;
};

// RFC 3339 with any offset, 'T', 't' or ' ' between date and time, and "Z" or "UTC" in any case.
std::optional<Instant> parse_timestamp(std::string_view text);

// The same text for every spelling of one instant; the text itself when it is no timestamp.
std::string timestamp_key(std::string_view text);

std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::int64_t> parse_i64(std::string_view text);

std::string base64_encode(std::string_view bytes);
// The same text, appended to `out`.
void append_base64(std::string& out, std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace ferrylo::test_relay
