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

// The result of an action whose push went through: `done` when every item it was started for
// went out, else `kept_locally`; then what the push left out: that another process deleted the
// item (an Error), or, said the first time this session meets the item and not again (a
// Warning), that its record does not fit the push body or what it needs could not be had (its
// bytes could not reach the relay, its note file cannot be read), whichever item it is. The
// action's own item goes unnamed there, another is named as the rows name it.
void report_published(TuiApp& app, const relay::RelayPushOutcome& outcome, StatusText done,
                      StatusText kept_locally);

}  // namespace ferrylo::tui
