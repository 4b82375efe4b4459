#include "tui/composer.h"

#include <fmt/format.h>

#include "cli/text_input.h"
#include "console/item_summary.h"
#include "model/capture.h"
#include "model/json_forms.h"
#include "storage/item_writes.h"
#include "storage/items.h"
#include "storage/storage.h"
#include "storage/sync_log.h"
#include "tui/labels.h"
#include "tui/publish.h"
#include "tui/refresh.h"
#include "util/utf8.h"

namespace ferrylo::tui {
namespace {

// The marked row, written with its sync-log entry; none when it is no longer stored.
Result<std::optional<storage::ItemView>> write_intent(const storage::Storage& store,
                                                      std::string_view id,
                                                      model::IntentState intent) {
  TRY_ASSIGN(const auto guard, store.write_lock.acquire());
  TRY_ASSIGN(auto row, storage::get_item(*store.db, id));
  if (!row) return std::nullopt;
  model::StoredItem item = std::move(*row);
  const util::UtcTime now = util::utc_now();
  item.intent_state = intent;
  item.updated_at = now;
  if (intent == model::IntentState::Revoked) {
    if (item.trust_context) {
      item.trust_context->revoked_at = now;
    } else {
      item.trust_context = model::TrustContextPayload{.local_first = true,
                                                      .provenance = model::TrustProvenance::Local,
                                                      .expires_at = std::nullopt,
                                                      .revoked_at = now};
    }
  }
  model::derive_smart_context(item);
  TRY_STATUS(storage::upsert_item(*store.db, item));
  TRY_STATUS(storage::append_sync_log(*store.log_db, storage::SYNC_OP_UPSERT, item.id,
                                      model::item_to_json_value(item)));
  return storage::to_item_view(store, std::move(item));
}

}  // namespace

Status submit_note(TuiApp& app, const relay::CliContext& ctx) {
  auto* composer = app.overlay ? std::get_if<ComposerOverlay>(&*app.overlay) : nullptr;
  if (!composer) return {};
  const std::string draft = composer->draft;
  if (util::is_blank(draft)) {
    set_status(app, "Write something first. Empty notes are ignored.", StatusTone::Warning);
    return {};
  }
  TRY_ASSIGN(auto view, storage::save_text_note(*ctx.storage, draft));
  announce(app, "Sharing the note with the relay...");
  const auto outcome = publish_snapshot(ctx, {std::move(view)});
  app.overlay.reset();
  TRY_STATUS(refresh(app, ctx));
  // The note is stored either way; the next push that gets through carries it.
  if (!outcome) {
    report_relay_failure(app, "Saved the note locally, but sharing it failed", outcome.error());
    return {};
  }
  if (report_left_out(app, *outcome)) return {};
  const size_t chars = cli::count_characters(draft);
  const size_t lines = cli::count_lines(draft);
  set_status(
      app,
      outcome->remote_paired
          ? fmt::format("Shared note into the stream: {} chars, {} line(s).", chars, lines)
          : fmt::format("Saved note locally: {} chars, {} line(s). Pair another device to sync it.",
                        chars, lines),
      StatusTone::Success);
  return {};
}

Status mark_intent(TuiApp& app, const relay::CliContext& ctx, model::IntentState intent) {
  const storage::ItemView* selected = selected_item(app);
  if (!selected) return {};
  const std::string id = selected->id;
  TRY_ASSIGN(auto view, write_intent(*ctx.storage, id, intent));
  if (!view) {
    set_status(app, "Selected Smart Ferry no longer exists.", StatusTone::Warning);
    return {};
  }
  const std::string name = console::item_display_name(*view);
  const std::string_view label = intent_label(intent);
  announce(app, "Syncing the Smart Ferry state with the relay...");
  const auto outcome = publish_snapshot(ctx, {std::move(*view)});
  TRY_STATUS(refresh(app, ctx));
  if (!outcome) {
    report_relay_failure(app,
                         fmt::format("Marked {} as {} locally, but syncing failed", name, label),
                         outcome.error());
    return {};
  }
  if (report_left_out(app, *outcome)) return {};
  set_status(
      app,
      outcome->remote_paired
          ? fmt::format("Marked {} as {} and synced the Smart Ferry state.", name, label)
          : fmt::format("Marked {} as {} locally. Pair another device to sync it.", name, label),
      StatusTone::Success);
  return {};
}

}  // namespace ferrylo::tui
