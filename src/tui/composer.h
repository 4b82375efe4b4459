#pragma once

#include "model/enums.h"
#include "relay/context.h"
#include "tui/state.h"
#include "util/error.h"

// The two dashboard actions that change an item and publish it: sending the composer's note
// and marking the selected Smart Ferry's intent. Each writes locally, pushes the snapshot with
// the changed item, refreshes, and only then reports.
namespace ferrylo::tui {

// Saves the open composer's draft, untrimmed, as a new text note and closes the composer. A
// blank draft is refused with a warning and stays open; no open composer does nothing.
Status submit_note(TuiApp& app, const relay::CliContext& ctx);

// Moves the selected item to `intent` (the dashboard passes pending, completed or revoked):
// the intent, a new updated_at, revoked_at for revoked, and the re-derived smart context, under
// the store's write lock. An item gone since the last refresh gets a warning.
Status mark_intent(TuiApp& app, const relay::CliContext& ctx, model::IntentState intent);

}  // namespace ferrylo::tui
