#include "tui/composer.h"

#include <fmt/format.h>

#include "cli/text_input.h"
#include "console/item_summary.h"
#include "model/capture.h"
#include "model/json_forms.h"
#include "storage/item_writes.h"
#include "storage/items.h"
#include "storage/storage.h"
#include "tui/labels.h"
#include "tui/publish.h"
#include "tui/refresh.h"
#include "util/utf8.h"

namespace ferrylo::tui {
namespace {

// The marked row, written with its sync-log entry under the lock; none when it is no longer
// stored. Its view reads a note back, so the caller builds it once the lock is released.
Result<std::optional<model::StoredItem>> write_intent(const storage::Storage& store,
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
  TRY_STATUS(storage::record_item_upsert(store, item));
  return item;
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
  // Not saved: the composer stays open with the draft, so nothing typed is lost.
  auto saved = storage::save_text_note(*ctx.storage, draft);
  if (!saved) {
    report_relay_failure(app, "Could not save the note", saved.error());
    return {};
  }
  announce(app, "Sharing the note with the relay...");
  const auto outcome = publish_snapshot(ctx, {std::move(*saved)});
  // The refresh is a part of the send: the composer stays on screen through its wait, so what
  // is typed meanwhile is typed into the composer and goes to a new draft, never to the page.
  const Status refreshed = refresh(app, ctx);
  app.overlay.reset();
  TRY_STATUS(refreshed);
  // The note is stored either way; the next push that gets through carries it.
  if (!outcome) {
    report_relay_failure(app, "Saved the note locally, but sharing it failed", outcome.error());
    return {};
  }
  const size_t chars = cli::count_characters(draft);
  const size_t lines = cli::count_lines(draft);
  std::string local = fmt::format("Saved note locally: {} chars, {} line(s).", chars, lines);
  if (!outcome->remote_paired) {
    set_status(app, local + " Pair another device to sync it.", StatusTone::Success);
    return {};
  }
  report_published(
      app, *outcome,
      StatusText(fmt::format("Shared note into the stream: {} chars, {} line(s).", chars, lines)),
      StatusText(std::move(local)));
  return {};
}

Status mark_intent(TuiApp& app, const relay::CliContext& ctx, model::IntentState intent) {
  const storage::ItemView* selected = selected_item(app);
  if (!selected) return {};
  // Keys that only move may act while the write below and the push wait: all this takes what
  // it needs from the selection now.
  const std::string id = selected->id;
  const std::string selected_name = message_name(console::item_display_name(*selected));
  const std::string_view label = intent_label(intent);
  // Where j and k go once the item has moved: its neighbours now.
  MovedSelection neighbours{.item_id = id, .above = std::nullopt, .below = std::nullopt};
  const size_t row = app.selected_item;
  {
    const auto rows = filtered_item_indices(app);
    const auto& items = *item_list(app);
    if (row > 0) neighbours.above = items[rows[row - 1]].id;
    if (row + 1 < rows.size()) neighbours.below = items[rows[row + 1]].id;
  }
  auto written = write_intent(*ctx.storage, id, intent);
  if (!written) {
    report_relay_failure(app,
                         naming("Could not mark ", selected_name, fmt::format(" as {}", label)),
                         written.error());
    return {};
  }
  if (!*written) {
    set_status(app, "Selected Smart Ferry no longer exists.", StatusTone::Warning);
    return {};
  }
  storage::ItemView view = storage::to_item_view(*ctx.storage, std::move(**written));
  const std::string name = message_name(console::item_display_name(view));
  announce(app, "Syncing the Smart Ferry state with the relay...");
  const auto outcome = publish_snapshot(ctx, {std::move(view)});
  TRY_STATUS(refresh(app, ctx));
  if (stream_row_of(app, id)) {
    app.moved_selection = std::move(neighbours);
  } else if (app.selected_item == row && neighbours.below) {
    // Marked out of the filter: the selection goes on to the item that was below it.
    if (const auto below = stream_row_of(app, *neighbours.below)) app.selected_item = *below;
  }
  if (!outcome) {
    report_relay_failure(
        app, naming("Marked ", name, fmt::format(" as {} locally, but syncing failed", label)),
        outcome.error());
    return {};
  }
  StatusText local = naming("Marked ", name, fmt::format(" as {} locally.", label));
  if (!outcome->remote_paired) {
    set_status(app, std::move(local.add(" Pair another device to sync it.")), StatusTone::Success);
    return {};
  }
  report_published(
      app, *outcome,
      naming("Marked ", name, fmt::format(" as {} and synced the Smart Ferry state.", label)),
      std::move(local));
  return {};
}

}  // namespace ferrylo::tui
