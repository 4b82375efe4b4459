/*
 * Decides whether a failed chunk request is worth repeating and how long to wait first.
 * retry_pause_ms prefers the relay's Retry-After, falls back to the doubling back-off, and caps
 * either.
 */
#include "relay/retry.h"

#include <algorithm>
#include <limits>

#include "util/utf8.h"

namespace ferrylo::relay {

bool is_retryable_status(uint16_t status) {
  switch (status) {
    case 408:
    case 425:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

std::optional<uint64_t> retry_after_ms(const HttpHeaders& headers) {
  const auto it = std::ranges::find_if(
      headers, [](const auto& h) { return util::ascii_iequals(h.first, "retry-after"); });
  if (it == headers.end()) return std::nullopt;
  std::string_view value = it->second;
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  // One sign only: "+5" gives 5000 ms, while "++5" fails the digit check below.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  uint64_t seconds = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since a wrapped product would look like a small, valid number.
    if (seconds > (MAX - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds > MAX / 1000 ? MAX : seconds * 1000;
}

uint64_t retry_backoff_ms(uint32_t attempt) {
  // The clamp keeps attempt 0 from wrapping to a huge shift. Attempt 1 gives 900 ms, attempt 4
  // gives 7200.
  return RETRY_BASE_MS << (std::clamp<uint32_t>(attempt, 1, CHUNK_ATTEMPTS) - 1);
}

uint64_t retry_pause_ms(const HttpResponse& response, uint32_t attempt) {
  // A Retry-After of 0 counts as present, so it means no pause; 120 becomes 120000 ms and is cut
  // to 8000.
  return std::min(retry_after_ms(response.headers).value_or(retry_backoff_ms(attempt)),
                  RETRY_AFTER_CAP_MS);
}

}  // namespace ferrylo::relay
