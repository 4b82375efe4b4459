#include "tui/refresh.h"

#include <optional>
#include <string>

#include "cli/status.h"
#include "storage/storage.h"
#include "storage/sync_log.h"
#include "tui/bundle_preview.h"

namespace ferrylo::tui {

void keep_selected_item(TuiApp& app, const std::optional<std::string>& id) {
  if (id) {
    const auto rows = filtered_item_indices(app);
    const auto& items = *item_list(app);
    for (size_t row = 0; row < rows.size(); ++row) {
      if (items[rows[row]].id == *id) {
        app.selected_item = row;
        clamp_selections(app);
        return;
      }
    }
  }
  clamp_selections(app);
}

Status refresh(TuiApp& app, const relay::CliContext& ctx) {
  TRY_ASSIGN(cli::StatusSnapshot status, cli::load_status_snapshot(ctx));
  TRY_ASSIGN(auto activity, storage::list_recent_sync_log(*ctx.storage->db, RECENT_ACTIVITY_LIMIT));

  // Rows move when items are marked or arrive: the selection follows its item, not its row.
  std::optional<std::string> selected_id;
  if (const storage::ItemView* item = selected_item(app)) selected_id = item->id;
  app.snapshot = TuiSnapshot{.status = std::move(status), .recent_activity = std::move(activity)};
  app.last_refresh = local_now();
  keep_selected_item(app, selected_id);
  load_bundle_preview(app, ctx);
  set_status(app, "Live session refreshed.", StatusTone::Success);
  return {};
}

}  // namespace ferrylo::tui
