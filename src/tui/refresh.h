#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/status.h"
#include "relay/context.h"
#include "tui/state.h"
#include "util/error.h"

namespace ferrylo::tui {

// Sync-log entries the dashboard shows as recent activity.
inline constexpr int64_t RECENT_ACTIVITY_LIMIT = 24;

// A refresh leaves the notes' texts out except the selected item's: this reads the selected
// note's text when it is not there yet (once per item and refresh when it cannot be read).
void load_selected_text(TuiApp& app, const relay::CliContext& ctx);

// After the item list changed: selects the row of the item `id` while it is listed, else keeps
// the row position within the list.
void keep_selected_item(TuiApp& app, const std::optional<std::string>& id);

// The status snapshot as `status` builds it, except that a registration cancelled by the
// dashboard itself (not by the user quitting) counts as a failed one: the relay is left out.
Result<cli::StatusSnapshot> load_dashboard_status(const TuiApp& app, const relay::CliContext& ctx);

// Reloads the status snapshot (an unreachable relay only leaves its part out; a note's text
// already read moves over while its item is unchanged) and the recent activity, then keeps the
// selection on its item (or clamps it), brings the bundle preview in step and reports "Live session
// refreshed.". On failure nothing of the state has changed.
Status refresh(TuiApp& app, const relay::CliContext& ctx);

}  // namespace ferrylo::tui
