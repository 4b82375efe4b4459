#include "tui/refresh.h"

#include <optional>
#include <string>
#include <utility>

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
#include "util/utf8.h"

namespace ferrylo::tui {
namespace {

// A note's text read before stays with its item while the item is unchanged.
void carry_texts(TuiApp& app, std::vector<storage::ItemView>& items) {
  if (!app.snapshot) return;
  for (storage::ItemView& old : app.snapshot->status.items) {
    if (!old.text_content) continue;
    for (storage::ItemView& now : items) {
      if (now.id == old.id && now.content_ref == old.content_ref &&
          now.updated_at == old.updated_at && now.size_bytes == old.size_bytes) {
        now.text_content = std::move(old.text_content);
      }
    }
  }
}

}  // namespace

void load_selected_text(TuiApp& app, const relay::CliContext& ctx) {
  if (!app.snapshot) return;
  const auto rows = filtered_item_indices(app);
  if (app.selected_item >= rows.size()) return;
  storage::ItemView& view = app.snapshot->status.items[rows[app.selected_item]];
  if (view.type != model::ItemType::Text || view.text_content) return;
  if (app.text_tried_for == view.id) return;  // unreadable: its preview stands in
  app.text_tried_for = view.id;
  if (const auto file = storage::content_path(*ctx.storage, view.content_ref)) {
    auto text = platform::read_file(*file);
    if (text && util::is_valid_utf8(*text)) view.text_content = std::move(*text);
  }
}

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
  // A refresh every 3 s must not read 500 notes (one may be 20 MB) when a frame shows at most
  // one. A registration given up on without the user asking to quit only leaves the remote part
  // out; one that Ctrl+C or q cancelled ends the refresh.
  return cli::load_status_snapshot(
      ctx, {.notes = storage::NoteText::Leave,
            .cancel_ends = [&app] { return app.should_quit || platform::interrupt_requested(); }});
}

Status refresh(TuiApp& app, const relay::CliContext& ctx) {
  // Nothing holds on to the state while the status loads, so the keys that only look at it may
  // act meanwhile; the selection is read after it.
  TRY_ASSIGN(cli::StatusSnapshot status, load_dashboard_status(app, ctx));
  TRY_ASSIGN(auto activity, storage::list_recent_sync_log(*ctx.storage->db, RECENT_ACTIVITY_LIMIT));
  // Nothing fails from here on, so the texts can move over from the snapshot being replaced.
  carry_texts(app, status.items);

  // Rows move when items are marked or arrive: the selection follows its item, not its row.
  std::optional<std::string> selected_id;
  if (const storage::ItemView* item = selected_item(app)) selected_id = item->id;
  app.snapshot = TuiSnapshot{.status = std::move(status), .recent_activity = std::move(activity)};
  ++app.snapshot_revision;
  app.last_refresh = local_now();
  keep_selected_item(app, selected_id);
  app.text_tried_for.clear();
  load_selected_text(app, ctx);
  load_bundle_preview(app, ctx);
  set_status(app, "Live session refreshed.", StatusTone::Success);
  return {};
}

}  // namespace ferrylo::tui
