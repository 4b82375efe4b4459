#pragma once

#include <string_view>

#include "model/payloads.h"
#include "storage/item_view.h"
#include "storage/storage.h"
#include "util/error.h"

// The item writes that commands and the dashboard make. Each takes the store's write lock itself
// (the caller must not hold it), only for its row and blob writes: a new note file is written
// before it, and removed again when no row comes to refer to it (the lock fails, its wait is
// cancelled or the row cannot be written); the view is built after it. None runs in a
// transaction: a failure after the row keeps what the earlier steps did. A lock that the file
// system refuses fails as the store lock's does, naming the data folder.
namespace ferrylo::storage {

// A text item's preview holds at most this many characters of its text.
inline constexpr size_t TEXT_PREVIEW_CHARS = 512;

// Removes the row, appends a "delete" entry and removes the content file when no other row
// refers to it. An id that is not stored changes nothing and succeeds.
Status delete_item(const Storage& storage, std::string_view id);

// Stores the text, unchanged, as a new text item of this device ("Pasted text", text/plain).
Result<ItemView> save_text_note(const Storage& storage, std::string_view text);

// Stores one item received from the relay with its content inline: a note from `text_content`,
// or a blob from `bytes_b64` checked against `size_bytes` and `sha256` before anything is
// written. The relay's id, device id and time stamps are kept. When a row with that id exists by
// the time the lock is held (another pull stored it meanwhile), it is kept as it is and its view
// given; what this call wrote goes again.
Result<ItemView> store_relay_item(const Storage& storage, const model::RelayItemPayload& payload);

}  // namespace ferrylo::storage
