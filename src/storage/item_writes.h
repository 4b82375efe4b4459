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
// known to hold of it, and removes the content file when no other row refers to it; true when
// it did. An id that is not stored changes nothing and succeeds. A deletion made here is stamped
// by the device's clock (stamp_change), never before the version it removes; one made
// elsewhere keeps its own time `deleted_at`, so that it outranks exactly the records no newer
// than it, and one older than the stored row (the item came back after it) removes nothing.
// Decided under the write lock, so a version stored meanwhile is never removed by an older
// deletion.
Result<bool> delete_item(const Storage& storage, std::string_view id,
                         std::optional<util::UtcTime> deleted_at = {});

// What a pulled record that was fetched is stored as when the write lock is held at last, and
// what stores it told when it is not stored: another pull may have stored the item meanwhile
// (kept as it is), or applied a deletion that outranks the record (nothing is stored).
inline constexpr std::string_view OUTRANKED_BY_DELETION =
    "a deletion of the item made on this device outranks this record";
bool is_outranked_by_deletion(const StorageError& error);

// Under the write lock: the row to keep for a pulled record of `id` at `updated_at` when one is
// stored already; else fails with OUTRANKED_BY_DELETION when a deletion logged here outranks the
// record (it is no newer than the deletion); else none, and the record may be stored.
Result<std::optional<model::StoredItem>> check_pulled_record(const Storage& storage,
                                                             std::string_view id,
                                                             util::UtcTime updated_at);

// Stores the text, unchanged, as a new text item of this device ("Pasted text", text/plain).
Result<ItemView> save_text_note(const Storage& storage, std::string_view text);

// Stores one item received from the relay with its content inline: a note from `text_content`,
// or a blob from `bytes_b64` checked against `size_bytes` and `sha256` before anything is
// written. The relay's id, device id and time stamps are kept. When a row with that id exists by
// the time the lock is held (another pull stored it meanwhile), it is kept as it is and its view
// given; when a deletion outranks the record by then, it fails with OUTRANKED_BY_DELETION
// (see check_pulled_record). Either way what this call wrote goes again.
Result<ItemView> store_relay_item(const Storage& storage, const model::RelayItemPayload& payload);

}  // namespace ferrylo::storage
