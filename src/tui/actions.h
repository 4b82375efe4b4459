#pragma once

#include "relay/context.h"
#include "tui/state.h"
#include "util/error.h"

// The dashboard's local item actions. Each reads the selected Stream row (whatever page is
// shown), reports in the status line and returns only the errors that end the dashboard. With
// no selected row the item actions do nothing, not even a status text.
namespace ferrylo::tui {

// Opens the confirmation for the selected item, keeping its id and display name.
Status ask_delete_selected(TuiApp& app, const relay::CliContext& ctx);
// Deletes the item kept in the open confirmation, publishes the snapshot with its tombstone and
// refreshes. Does nothing when no confirmation is open.
Status confirm_delete(TuiApp& app, const relay::CliContext& ctx);
// Closes the confirmation: "Delete canceled.".
void cancel_delete(TuiApp& app);

// Puts the whole note of the selected text item on the clipboard.
Status copy_selected_text(TuiApp& app, const relay::CliContext& ctx);
// Opens the selected item's content with the desktop's default application.
Status open_selected_item(TuiApp& app, const relay::CliContext& ctx);
// Copies the selected item's content into the Downloads folder.
Status export_selected_item(TuiApp& app, const relay::CliContext& ctx);
// Opens the pair page of this device's token in the browser.
Status open_pair_page_action(TuiApp& app, const relay::CliContext& ctx);

}  // namespace ferrylo::tui
