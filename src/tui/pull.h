#pragma once

#include <cstdint>

#include "relay/context.h"
#include "tui/state.h"
#include "util/error.h"

namespace ferrylo::tui {

struct PullCounts {
  uint64_t imported_count = 0;
  uint64_t deleted_count = 0;
  bool operator==(const PullCounts&) const = default;
};

// The pull command's pass over the relay's list, printing nothing (the download's progress line
// included); items handled before a failing one stay.
Result<PullCounts> pull_from_relay(const relay::CliContext& ctx);

// Pulls, refreshes and reports "Pulled {} new item(s) and removed {} deleted item(s).".
Status pull_action(TuiApp& app, const relay::CliContext& ctx);

}  // namespace ferrylo::tui
