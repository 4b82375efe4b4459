/*
 * Keeps the transcript preview of the selected conversation bundle in the app state.
 * load_bundle_preview acts as a cache of one entry keyed by item id: after a load the state holds
 * either a preview or a failure, not both, and a new read starts only when neither answers for the
 * selected item. read_bundle_preview does that read on a staged copy of the archive and leaves the
 * app state alone.
 */
#include "tui/bundle_preview.h"

#include <fmt/format.h>

#include "console/format.h"
#include "model/capture.h"
#include "platform/fs.h"
#include "storage/bundle_reader.h"
#include "storage/items.h"
#include "storage/sandbox.h"
#include "tui/labels.h"
#include "util/utf8.h"

namespace ferrylo::tui {
namespace {

constexpr size_t FAILURE_TEXT_LIMIT = 100;

}  // namespace

Result<BundlePreview> read_bundle_preview(const storage::Storage& store,
                                          const storage::ItemView& item) {
  TRY_ASSIGN(const auto row, storage::get_item(*store.db, item.id));
  if (!row) return util::fail_message(fmt::format("Item {} was not found.", item.id));
  if (!model::is_conversation_bundle_file(*row)) {
    return util::fail_message(fmt::format("Item {} is not a conversation bundle.", item.id));
  }
  TRY_ASSIGN(const auto source, storage::resolve_content_path(store, row->content_ref));

  // Held in a local until the function returns, because the archive opened below lies in this
  // workspace and is still read after the import.
  TRY_ASSIGN(const auto workspace, storage::create_staging_workspace(store.staging_dir));
  TRY_ASSIGN(const auto staged,
             storage::import_into_sandbox(storage::PREVIEW_SANDBOX_LIMIT, workspace, source,
                                          storage::PREVIEW_FOLDER, true));
  if (!staged) {
    return util::fail_message(
        fmt::format("Import source '{}' does not exist.", platform::path_display(source)));
  }
  TRY_ASSIGN(auto bundle, storage::open_conversation_bundle(*staged));
  // Refers into the manifest, which the return statement moves away, so it must not be used after
  // that.
  const std::string& entry = bundle.manifest.transcript_path;
  TRY_ASSIGN(auto transcript, storage::read_bundle_entry(bundle.archive, entry, std::nullopt));
  // Counted in bytes and inclusive: 1,048,576 bytes pass, one more fails.
  if (transcript.size() > PREVIEW_TRANSCRIPT_LIMIT) {
    return util::fail_message(
        fmt::format("Bundle entry '{}' is too large to preview in-app.", entry));
  }
  if (!util::is_valid_utf8(transcript)) {
    return util::fail_message(fmt::format("Bundle entry '{}' is not valid UTF-8", entry));
  }
  return BundlePreview{.item_id = item.id,
                       .manifest = std::move(bundle.manifest),
                       .transcript = std::move(transcript)};
}

void load_bundle_preview(TuiApp& app, const relay::CliContext& ctx, bool retry) {
  const storage::ItemView* item = selected_item(app);
  if (!item || !is_conversation_bundle(*item)) {
    app.bundle_preview.reset();
    app.bundle_preview_failure.reset();
    return;
  }
  // A loaded preview answers even with `retry` set; only a recorded failure gives way to it.
  if (app.bundle_preview && app.bundle_preview->item_id == item->id) return;
  if (app.bundle_preview_failure && app.bundle_preview_failure->item_id == item->id && !retry) {
    return;
  }

  auto loaded = read_bundle_preview(*ctx.storage, *item);
  if (!loaded) {
    app.bundle_preview.reset();
    std::string text = fmt::format(
        "Bundle preview failed: {}",
        console::squeeze_text(util::fmt_storage_error(loaded.error()), FAILURE_TEXT_LIMIT));
    // Takes a copy of the text, since the status line then receives the string by move.
    app.bundle_preview_failure = BundlePreviewFailure{.item_id = item->id, .text = text};
    set_status(app, std::move(text), StatusTone::Warning);
    return;
  }
  app.bundle_preview_failure.reset();
  app.bundle_preview = std::move(*loaded);
}

}  // namespace ferrylo::tui
