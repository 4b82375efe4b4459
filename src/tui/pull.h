#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "relay/context.h"
#include "tui/state.h"
#include "util/error.h"

namespace ferrylo::tui {

struct PullCounts {
  uint64_t imported_count = 0;
  uint64_t deleted_count = 0;
  // Set when items could not be fetched: how many, and the first one's warning.
  std::optional<StatusText> failure;
  bool operator==(const PullCounts&) const = default;
};

// The pull command's pass over the relay's list, printing nothing (the download's progress line
// included); the items that arrived stay, also when others could not be fetched.
Result<PullCounts> pull_from_relay(const relay::CliContext& ctx);

// Pulls, refreshes and reports "Pulled {} new item(s) and removed {} deleted item(s).".
Status pull_action(TuiApp& app, const relay::CliContext& ctx);

}  // namespace ferrylo::tui
