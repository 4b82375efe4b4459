#include "tui/refresh.h"

#include <optional>
#include <string>

#include "cli/status.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "relay/http_client.h"
#include "relay/registration.h"
#include "storage/item_view.h"
#include "storage/items.h"
#include "storage/pairing.h"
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

Result<cli::StatusSnapshot> load_dashboard_status(const TuiApp& app, const relay::CliContext& ctx) {
  cli::StatusSnapshot snapshot;
  TRY_ASSIGN(snapshot.pairing, storage::load_or_create_pairing(*ctx.storage->db));
  TRY_ASSIGN(auto rows, storage::list_items(*ctx.storage->db));
  snapshot.items = storage::to_item_views(*ctx.storage, std::move(rows));
  // A registration that failed, or that was given up on without the user asking to quit, only
  // leaves the remote part out; one that Ctrl+C or q cancelled ends the refresh.
  if (auto remote = relay::register_pair_device(ctx, snapshot.pairing)) {
    snapshot.remote = std::move(*remote);
  } else if (relay::is_cancelled(remote.error()) &&
             (app.should_quit || platform::interrupt_requested())) {
    return util::fail(std::move(remote).error());
  }
  snapshot.api_base = ctx.api_base;
  snapshot.data_dir = platform::path_display(ctx.storage->root);
  snapshot.storage_fallback = ctx.storage_fallback;
  snapshot.storage_fallback_reason = ctx.storage_fallback_reason;
  snapshot.transport_mode = ctx.config.transport_mode;
  return snapshot;
}

Status refresh(TuiApp& app, const relay::CliContext& ctx) {
  TRY_ASSIGN(cli::StatusSnapshot status, load_dashboard_status(app, ctx));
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
