#pragma once

#include <cstdint>
#include <optional>

#include "relay/http_client.h"

// The retry rule of the two raw-bytes chunk routes, the only relay requests that are retried.
namespace ferrylo::relay {

inline constexpr uint32_t CHUNK_ATTEMPTS = 5;
inline constexpr uint64_t RETRY_BASE_MS = 900;
inline constexpr uint64_t RETRY_AFTER_CAP_MS = 8000;

// True exactly for 408, 425, 429, 500, 502, 503 and 504.
bool is_retryable_status(uint16_t status);

// The first Retry-After header as whole seconds ("+"? digits, nothing else, at most
// 2^64 - 1), in milliseconds saturating at 2^64 - 1. An HTTP date or any other form is none.
std::optional<uint64_t> retry_after_ms(const HttpHeaders& headers);

// The pause after failed attempt `attempt` (1 to 4): 900 ms doubled per attempt.
uint64_t retry_backoff_ms(uint32_t attempt);

// The pause after a retryable status at attempt `attempt`: Retry-After when it reads, else the
// back-off; at most 8 s either way.
uint64_t retry_pause_ms(const HttpResponse& response, uint32_t attempt);

}  // namespace ferrylo::relay
