#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "relay/http_client.h"
#include "util/error.h"

namespace ferrylo::relay {

using SteadyTime = std::chrono::steady_clock::time_point;

// The clock and the pause of the retry rule; tests pass their own to check the schedule
// without sleeping. A pause while no request is in flight is `sleep` when set, else the
// client's own `pause`, which Ctrl+C and the wait hook cut short; while others are in flight,
// a pause runs inside the wait for their answers.
struct RetryClock {
  std::function<SteadyTime()> now;
  std::function<void(std::chrono::milliseconds)> sleep;

  static RetryClock system();
  // A pause of the rule with no request in flight.
  Status pause(const HttpClient& client, std::chrono::milliseconds duration) const;
};

// A bounded window of raw-bytes chunk requests, each under the retry rule: five attempts,
// retried after a send failure or a 2xx body that broke off midway (900 ms doubled per
// attempt) and after a retryable status (Retry-After, else the same back-off, at most 8 s).
// Chunks are claimed in the order given; their answers are handled as they arrive. Every attempt
// sends the same request again: a body sink learns of a new attempt from its `begin`.
struct ChunkRequests {
  std::span<const uint64_t> indexes;
  size_t window = 2;
  // The request of one chunk, built once and sent again unchanged for every attempt. An
  // error (a chunk that cannot be read) ends the whole run at once.
  std::function<Result<HttpRequest>(uint64_t index)> build_request;
  // "Relay blob push failed for {}." or "Relay chunk download failed for {}.", filled in.
  std::string context;
  // A 2xx answer. An error ends the whole run at once.
  std::function<Status(uint64_t index, HttpResponse&& response)> on_success;
  // Called before each pause with the number of the attempt that follows (2 to 5).
  std::function<void(uint64_t index, uint32_t next_attempt)> on_retry;
  // When set, each request whose chunk has succeeded is handed back here before its slot
  // takes the next chunk, so a caller can reuse its body's memory.
  std::function<void(HttpRequest&& done)> recycle = {};
};

// Runs every chunk request. The first chunk that fails for good ends the run with its error
// and cancels the requests still in flight: the client's own text when the fifth attempt got
// no answer, else `response_failure_message` of the last answer with the context. A cancelled
// request or pause is never retried: the run ends at once with REQUEST_CANCELLED.
Status run_chunk_requests(const HttpClient& client, const ChunkRequests& job,
                          const RetryClock& clock = RetryClock::system());

}  // namespace ferrylo::relay
