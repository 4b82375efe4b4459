#include "relay/chunk_requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/signals.h"
#include "relay/failure_text.h"
#include "relay/retry.h"

namespace ferrylo::relay {
namespace {

using std::chrono::milliseconds;

// A cap as a size in whole KiB or MiB.
std::string size_text(size_t bytes) {
  if (bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} KiB", (bytes + 1023) >> 10);
}

struct Slot {
  bool active = false;
  uint64_t index = 0;
  HttpRequest request;
  uint32_t attempt = 1;
  std::optional<SteadyTime> due;  // set while pausing before the next attempt
  bool used = false;              // `request` holds a finished chunk's request
};

}  // namespace

RetryClock RetryClock::system() {
  return {.now = [] { return std::chrono::steady_clock::now(); }, .sleep = {}};
}

Status RetryClock::pause(const HttpClient& client, milliseconds duration) const {
  if (!sleep) return client.pause(duration);
  sleep(duration);
  return {};
}

Status run_chunk_requests(const HttpClient& client, const ChunkRequests& job,
                          const RetryClock& clock) {
  // Held across the whole run, so a Ctrl+C while a chunk is handled between two waits also
  // ends the run through the next wait, and the caller can remove what it wrote.
  platform::InterruptScope interrupt;
  HttpBatch batch(client);
  std::vector<Slot> slots(std::max<size_t>(1, job.window));
  size_t next = 0;

  const auto claim = [&](size_t tag) -> Status {
    Slot& slot = slots[tag];
    slot.active = next < job.indexes.size();
    if (!slot.active) return {};
    slot.index = job.indexes[next++];
    if (job.recycle && slot.used) job.recycle(std::move(slot.request));
    slot.used = true;
    TRY_ASSIGN(slot.request, job.build_request(slot.index));
    slot.attempt = 1;
    slot.due.reset();
    batch.start(tag, slot.request);
    return {};
  };
  const auto pause = [&](Slot& slot, uint64_t ms) {
    if (job.on_retry) job.on_retry(slot.index, slot.attempt + 1);
    slot.due = clock.now() + milliseconds(ms);
    ++slot.attempt;
  };

  for (size_t tag = 0; tag < slots.size(); ++tag) TRY_STATUS(claim(tag));

  while (std::ranges::any_of(slots, &Slot::active)) {
    const SteadyTime now = clock.now();
    std::optional<SteadyTime> earliest;
    for (size_t tag = 0; tag < slots.size(); ++tag) {
      Slot& slot = slots[tag];
      if (!slot.active || !slot.due) continue;
      if (*slot.due <= now) {
        slot.due.reset();
        batch.start(tag, slot.request);
      } else if (!earliest || *slot.due < *earliest) {
        earliest = slot.due;
      }
    }
    const milliseconds until =
        earliest ? std::chrono::ceil<milliseconds>(*earliest - now) : milliseconds(60'000);
    if (batch.pending() == 0) {
      TRY_STATUS(clock.pause(client, until));
      continue;
    }

    for (HttpCompletion& done : batch.wait(until)) {
      Slot& slot = slots[done.tag];
      if (!done.result) {
        if (slot.attempt >= CHUNK_ATTEMPTS || is_cancelled(done.result.error())) {
          return util::fail(std::move(done.result).error());
        }
        pause(slot, retry_backoff_ms(slot.attempt));
        continue;
      }
      HttpResponse& response = *done.result;
      if (response.success() && response.body_too_large) {
        // More than the route ever answers with: no answer to take as the chunk's.
        return util::fail_message(fmt::format("{} The relay answered with more than {}.",
                                              job.context,
                                              size_text(slot.request.max_answer_bytes)));
      }
      if (response.success()) {
        // A body that broke off is a failed attempt like one that got no answer; the last
        // attempt's is judged by the caller.
        if (response.body_broke_off && slot.attempt < CHUNK_ATTEMPTS) {
          pause(slot, retry_backoff_ms(slot.attempt));
          continue;
        }
        TRY_STATUS(job.on_success(slot.index, std::move(response)));
        TRY_STATUS(claim(done.tag));
        continue;
      }
      if (slot.attempt >= CHUNK_ATTEMPTS || !is_retryable_status(response.status)) {
        return util::fail_message(response_failure_message(std::move(response), job.context));
      }
      pause(slot, retry_pause_ms(response, slot.attempt));
    }
  }
  if (job.recycle) {
    for (Slot& slot : slots) {
      if (slot.used) job.recycle(std::move(slot.request));
    }
  }
  return {};
}

}  // namespace ferrylo::relay
