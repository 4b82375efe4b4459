#include "tui/actions.h"

#include <fmt/format.h>

#include "cli/pair_command.h"
#include "console/item_summary.h"
#include "platform/clipboard.h"
#include "storage/export.h"
#include "storage/item_writes.h"
#include "storage/items.h"
#include "storage/pairing.h"
#include "storage/storage.h"
#include "tui/labels.h"
#include "tui/publish.h"
#include "tui/refresh.h"

namespace ferrylo::tui {
namespace {

constexpr const char* NO_LONGER_STORED = "That item is no longer stored locally.";

}  // namespace

Status ask_delete_selected(TuiApp& app, const relay::CliContext&) {
  const storage::ItemView* item = selected_item(app);
  if (!item) return {};
  app.overlay =
      ConfirmDeleteOverlay{.item_id = item->id, .item_name = console::item_display_name(*item)};
  set_status(app, "Confirm delete with Enter or y. Esc cancels.", StatusTone::Warning);
  return {};
}

Status confirm_delete(TuiApp& app, const relay::CliContext& ctx) {
  auto* confirm = app.overlay ? std::get_if<ConfirmDeleteOverlay>(&*app.overlay) : nullptr;
  if (!confirm) return {};
  const ConfirmDeleteOverlay target = std::move(*confirm);
  app.overlay.reset();
  const std::string name = message_name(target.item_name);

  if (auto deleted = storage::delete_item(*ctx.storage, target.item_id); !deleted) {
    report_relay_failure(app, naming("Could not delete ", name, ""), deleted.error());
    return {};
  }
  announce(app, "Publishing the deletion to the relay...");
  const auto outcome = publish_snapshot(ctx, {});
  TRY_STATUS(refresh(app, ctx));
  // The deletion stays; its tombstone goes with the next push that gets through.
  if (!outcome) {
    report_relay_failure(app,
                         naming("Deleted ", name, " locally, but publishing the deletion failed"),
                         outcome.error());
    return {};
  }
  if (!outcome->remote_paired) {
    set_status(app,
               naming("Deleted ", name, " locally. Pair another device to sync the delete later."),
               StatusTone::Success);
    return {};
  }
  const StatusText done = naming("Deleted ", name, " and published the deletion snapshot.");
  report_published(app, *outcome, done, done);
  return {};
}

void cancel_delete(TuiApp& app) {
  app.overlay.reset();
  set_status(app, "Delete canceled.", StatusTone::Warning);
}

Status copy_selected_text(TuiApp& app, const relay::CliContext& ctx) {
  const storage::ItemView* item = selected_item(app);
  if (!item) return {};
  if (item->type != model::ItemType::Text) {
    set_status(app, "Copy is available for text items only right now.", StatusTone::Warning);
    return {};
  }
  const auto text = storage::read_item_text(*ctx.storage, item->id);
  if (!text) {
    report_relay_failure(app, "Could not read the selected text", text.error());
    return {};
  }
  if (!*text) {
    set_status(app, "That item no longer has local text content.", StatusTone::Warning);
    return {};
  }
  // No clipboard program (the usual case over SSH) is an Error that names what was looked for.
  if (auto copied = platform::set_clipboard_text(**text); !copied) {
    set_status(app, copied.error().text(), StatusTone::Error);
    return {};
  }
  set_status(app, "Copied the selected text item to your clipboard.", StatusTone::Success);
  return {};
}

Status open_selected_item(TuiApp& app, const relay::CliContext& ctx) {
  const storage::ItemView* item = selected_item(app);
  if (!item) return {};
  // Opening an item removed since the last refresh does nothing, which is no success.
  TRY_ASSIGN(const bool stored, storage::item_exists(*ctx.storage->db, item->id));
  if (!stored) {
    set_status(app, NO_LONGER_STORED, StatusTone::Warning);
    return {};
  }
  // The opener is started, not waited for; one that cannot be started is no reason to leave.
  if (auto opened = storage::open_item(*ctx.storage, item->id); !opened) {
    report_relay_failure(app, "Could not open the selected item", opened.error());
    return {};
  }
  set_status(app, "Opened the selected item with the desktop default app.", StatusTone::Success);
  return {};
}

Status export_selected_item(TuiApp& app, const relay::CliContext& ctx) {
  const storage::ItemView* item = selected_item(app);
  if (!item) return {};
  const auto exported = storage::export_item(*ctx.storage, item->id);
  if (!exported) {
    report_relay_failure(app, "Could not export the selected item", exported.error());
    return {};
  }
  const std::string& path = *exported;
  // The empty path of an item removed since the last refresh is no export.
  if (path.empty()) {
    set_status(app, NO_LONGER_STORED, StatusTone::Warning);
    return {};
  }
  // The path is squeezed in its middle where the line is short: its file name stays in view.
  set_status(app, naming("Exported selected item to ", path, "."), StatusTone::Success);
  return {};
}

Status open_pair_page_action(TuiApp& app, const relay::CliContext& ctx) {
  TRY_ASSIGN(const auto pairing, storage::load_or_create_pairing(*ctx.storage->db));
  if (auto opened = cli::open_pair_page(pairing.pairing_token); !opened) {
    report_relay_failure(app, "Could not open the pair page", opened.error());
    return {};
  }
  set_status(app, "Opened the Ferrylo pair page in your browser.", StatusTone::Success);
  return {};
}

}  // namespace ferrylo::tui
