/*
 * Turns the text that travels in requests and options into values and back: percent-encoded
 * queries, timestamps, decimal numbers, Base64 and SHA-256 digests. The parsers share one habit:
 * malformed input gives nullopt, with no partial result and no exception, so callers must test the
 * answer before using it. Percent decoding is the exception, as it keeps what it can't decode.
 * Timestamps are read left to right by small helpers that move one shared position, then reduced
 * to UTC seconds plus nanoseconds, from which a comparable key is made. No state is kept between
 * calls.
 */
#include "relay/relay_text.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>

namespace ferrylo::test_relay {
namespace {

// Gives -1 for a character that is no hex digit, which percent_decode tests before it combines two
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly `width` digits at pos, advancing it.
std::optional<int> read_digits(std::string_view text, std::size_t& pos, std::size_t width) {
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += width;
  return value;
}

// On a mismatch pos stays put, so a caller can probe for an optional character, as parse_timestamp
// does with the fraction's '.'.
bool read_char(std::string_view text, std::size_t& pos, char expected) {
  if (pos >= text.size() || text[pos] != expected) return false;
  ++pos;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year and the month formula
  // needs no leap case. 1970-01-01 becomes year 1969, day 306 of it, and the sum comes to 719468 -
  // 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Folds ASCII letters only, whatever the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// A '%' without two hex digits after it is copied as it stands, so "%4G" stays "%4G" while "%41"
// becomes "A". A '+' is not turned into a space.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Splits before decoding, so an encoded '&' or '=' stays inside its value. "a=1&&b" gives (a, "1")
// and (b, ""), and only the first '=' of a piece separates.
QueryPairs parse_query(std::string_view raw_query) {
  QueryPairs pairs;
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view piece = raw_query.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, and the loop would never end.
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(percent_decode(piece), std::string{});
    } else {
      pairs.emplace_back(percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

// With a repeated key the first pair wins.
std::optional<std::string> query_value(const QueryPairs& query, std::string_view key) {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<Instant> parse_timestamp(std::string_view text) {
  std::size_t pos = 0;
  auto year = read_digits(text, pos, 4);
  if (!year || !read_char(text, pos, '-')) return std::nullopt;
  auto month = read_digits(text, pos, 2);
  if (!month || !read_char(text, pos, '-')) return std::nullopt;
  auto day = read_digits(text, pos, 2);
  if (!day || pos >= text.size()) return std::nullopt;
  if (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ') return std::nullopt;
  ++pos;
  auto hour = read_digits(text, pos, 2);
  if (!hour || !read_char(text, pos, ':')) return std::nullopt;
  auto minute = read_digits(text, pos, 2);
  if (!minute || !read_char(text, pos, ':')) return std::nullopt;
  auto second = read_digits(text, pos, 2);
  if (!second) return std::nullopt;
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }

  std::uint32_t nanos = 0;
  if (read_char(text, pos, '.')) {
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are read but dropped, not rounded.
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" goes from 5 to 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }

  std::int64_t offset_seconds = 0;
  std::string_view rest = text.substr(pos);
  if (rest == "Z" || rest == "z" || iequals(rest, "UTC")) {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    std::size_t p = 1;
    auto oh = read_digits(rest, p, 2);
    ++p;
    auto om = read_digits(rest, p, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    // Local time is ahead of UTC for '+', hence the subtraction below: 02:00:00+02:00 is 00:00:00
    // UTC.
    offset_seconds = (*oh * 3600 + *om * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }

  std::int64_t days =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_seconds;
  return Instant{seconds, nanos};
}

// Spellings of one instant share a key: "2024-01-01T00:00:00Z" and "2024-01-01T02:00:00+02:00"
// both give "1704067200.000000000". Text that doesn't parse is its own key. Compare keys for
// equality only, since the seconds aren't padded to sort as text.
std::string timestamp_key(std::string_view text) {
  if (auto t = parse_timestamp(text)) return fmt::format("{}.{:09}", t->seconds, t->nanos);
  return std::string(text);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: from_chars stops quietly at the first other character, so "12x"
  // is caught by the end check, and overflow by ec.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string base64_encode(std::string_view bytes) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes after the text; the resize cuts it
  // off again. Five bytes need 8 characters, so 9 are reserved.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock takes an int length; chunks are far below that.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Encodes straight into the tail of out, sparing a temporary string. The bytes must not point into
// out, as the resize may move its storage.
void append_base64(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  out.resize(start + 4 * ((bytes.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(start + static_cast<std::size_t>(n));
}

// Lower-case hex, 64 characters; code that compares digests as text depends on the case.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace ferrylo::test_relay
