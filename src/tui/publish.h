#pragma once

#include <vector>

#include "relay/context.h"
#include "relay/push.h"
#include "storage/item_view.h"
#include "tui/state.h"
#include "util/error.h"

namespace ferrylo::tui {

// The snapshot push of a dashboard action. Its console lines (the "[info]" pair, the "[ok]"
// line, an upload's progress line) would land on the dashboard's screen, where the toolkit does
// not know about them, so they are kept off it; the status line reports the outcome instead.
Result<relay::RelayPushOutcome> publish_snapshot(const relay::CliContext& ctx,
                                                 const std::vector<storage::ItemView>& items);

// When the push left the action's item out, shows that as an Error in the status line in place
// of the action's report, and gives true.
bool report_left_out(TuiApp& app, const relay::RelayPushOutcome& outcome);

}  // namespace ferrylo::tui
