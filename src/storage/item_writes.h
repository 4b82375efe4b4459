#pragma once

#include <optional>
#include <string_view>

#include "model/payloads.h"
#include "model/stored_item.h"
#include "storage/item_view.h"
#include "storage/storage.h"
#include "util/error.h"

// The item writes that commands and the dashboard make. Each takes the store's write lock itself
// (the caller must not hold it), only for its row and file moves: a new note is written into
// "staging" before it and moved into "notes" under it, and removed again when no row comes to
// refer to it (the lock fails, its wait is cancelled or the row cannot be written); the view is
// built after it. A row and its sync-log entry are written in one transaction, so a failure
// (a full disk, say) leaves neither. A lock that the file system refuses fails as the store
// lock's does, naming the data folder.
namespace ferrylo::storage {

// A text item's preview holds at most this many characters of its text.
inline constexpr size_t TEXT_PREVIEW_CHARS = 512;

// The item's row and its "upsert" sync-log entry, both or neither. The caller holds the write
// lock.
Status record_item_upsert(const Storage& storage, const model::StoredItem& item);

// Removes the file of `content_ref` when no row refers to it: a blob placed for a row that then
// could not be written. The caller holds the write lock.
void drop_unreferenced_content(const Storage& storage, std::string_view content_ref);

// record_item_upsert for an item whose blob the caller has just placed when `blob_placed`:
// when the row cannot be written, that blob goes again (still under the caller's lock), so no
// blob is left that no row names.
Status record_item_with_blob(const Storage& storage, const model::StoredItem& item,
                             bool blob_placed);

// Removes the row and appends a "delete" entry (both or neither), forgets what the relay was
// known to hold of it, and removes the content file when no other row refers to it. An id that
// is not stored changes nothing and succeeds. The entry is stamped now, or for a deletion made
// elsewhere at `deleted_at` (never before the time of the row it removes), so that it outranks
// exactly the records older than it.
Status delete_item(const Storage& storage, std::string_view id,
                   std::optional<util::UtcTime> deleted_at = {});

// Stores the text, unchanged, as a new text item of this device ("Pasted text", text/plain).
Result<ItemView> save_text_note(const Storage& storage, std::string_view text);

// Stores one item received from the relay with its content inline: a note from `text_content`,
// or a blob from `bytes_b64` checked against `size_bytes` and `sha256` before anything is
// written. The relay's id, device id and time stamps are kept. When a row with that id exists by
// the time the lock is held (another pull stored it meanwhile), it is kept as it is and its view
// given; what this call wrote goes again.
Result<ItemView> store_relay_item(const Storage& storage, const model::RelayItemPayload& payload);

}  // namespace ferrylo::storage
