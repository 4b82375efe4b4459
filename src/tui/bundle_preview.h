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
// loaded afresh. Never fails: a failed load clears the preview and reports "Bundle preview
// failed: {}" (Warning).
void load_bundle_preview(TuiApp& app, const relay::CliContext& ctx);

// One load: the stored row, a staged copy of its archive (the workspace is removed on every
// way out), the validated manifest and the transcript as UTF-8 of at most
// PREVIEW_TRANSCRIPT_LIMIT bytes.
Result<BundlePreview> read_bundle_preview(const storage::Storage& store,
                                          const storage::ItemView& item);

}  // namespace ferrylo::tui
