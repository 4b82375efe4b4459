#pragma once

#include <cstddef>

#include "relay/context.h"
#include "storage/item_view.h"
#include "storage/storage.h"
#include "tui/state.h"
#include "util/error.h"

namespace ferrylo::tui {

// The longest transcript the dashboard holds for its preview.
inline constexpr size_t PREVIEW_TRANSCRIPT_LIMIT = 1'048'576;

// Keeps `bundle_preview` in step with the selected Stream item: none for no selection or an
// item that is no bundle; kept as it is when it already belongs to the selected item; else
// loaded afresh. Never fails: a failed load clears the preview, reports "Bundle preview
// failed: {}" (Warning) and is kept as the item's failure, which stands in for the preview and
// keeps it from being tried again (and the archive copied again) until another item is
// selected or `retry` is set because the user asked.
void load_bundle_preview(TuiApp& app, const relay::CliContext& ctx, bool retry = false);

// One load: the stored row, a staged copy of its archive (the workspace is removed on every
// way out), the validated manifest and the transcript as UTF-8 of at most
// PREVIEW_TRANSCRIPT_LIMIT bytes.
Result<BundlePreview> read_bundle_preview(const storage::Storage& store,
                                          const storage::ItemView& item);

}  // namespace ferrylo::tui
