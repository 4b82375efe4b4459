#pragma once

#include <cstdint>

#include "relay/context.h"
#include "tui/state.h"
#include "util/error.h"

namespace ferrylo::tui {

// Sync-log entries the dashboard shows as recent activity.
inline constexpr int64_t RECENT_ACTIVITY_LIMIT = 24;

// Reloads the status snapshot (an unreachable relay only leaves its part out) and the recent
// activity, then clamps the selections, brings the bundle preview in step and reports "Live
// session refreshed.". On failure nothing of the state has changed.
Status refresh(TuiApp& app, const relay::CliContext& ctx);

}  // namespace ferrylo::tui
