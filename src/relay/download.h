#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/payloads.h"
#include "relay/chunk_requests.h"
#include "relay/context.h"
#include "storage/item_view.h"
#include "storage/pairing_record.h"
#include "util/error.h"

// The chunked download of one pulled image or file whose bytes the relay did not send inline.
namespace ferrylo::relay {

// A staged file's stem is cut to this many bytes, far inside every file system's name limit.
inline constexpr size_t MAX_STAGED_STEM_BYTES = 120;
// Without a stated size, a relay may announce at most this many chunks for one item.
inline constexpr uint64_t MAX_UNSIZED_CHUNKS = uint64_t{1} << 24;

// The stem of the partial file "{stem}.{uuid}.part" in "staging": the item's name, else its id,
// with each of " * / : < > ? \ | and every control character (NUL included) replaced by '_',
// trimmed of white space and cut to MAX_STAGED_STEM_BYTES on a character boundary. So it always
// names a file directly inside the staging folder.
std::string staged_file_stem(const model::RelayItemPayload& item);

// Chunk requests in flight: 4 for a video or from 32 MiB, 3 from 8 MiB, else 2.
size_t download_worker_count(int64_t size_basis, bool video);

// What keeps one item from being fetched while the store itself is fine: the relay lacks its
// bytes, they do not match its size or digest, an answer is malformed or none came. A pull
// warns about it and goes on with the next item.
struct ItemFetchFailure {
  std::string text;
  bool blob_missing = false;  // the relay answered the first chunk with 404 Not Found
  // Not a failure: a deletion made on this device, applied while the bytes were fetched,
  // outranks the record, so nothing was stored (storage::OUTRANKED_BY_DELETION).
  bool outranked = false;

  bool operator==(const ItemFetchFailure&) const = default;
};

// The view of the stored item, or the item's own failure.
using ItemFetch = std::expected<storage::ItemView, ItemFetchFailure>;

// The failure of an item whose error is its own (a message about it, from the relay or the
// checks), as opposed to a cancel (of a request or of a wait for the write lock) and the store's
// I/O, database and JSON errors (a lock the file system refuses among them), which end a pull.
std::optional<ItemFetchFailure> item_failure(const StorageError& error);

// Fetches chunk 0 from the JSON chunk route (once, or again when its body broke off) and the rest
// as raw bytes (2 to 4 in flight, each under the retry rule, each attempt starting clean),
// writing each chunk's bytes to their place in a partial file of its own in "staging" as they
// arrive and hashing the file behind them (see DownloadFile), so that what is held in memory is
// bounded whatever the chunks' sizes; a stated size of 0 needs no request at all. A cancel
// (Ctrl+C included) is returned as an error, not as the item's failure; so is what the system
// cannot give (memory, a thread).
// The size and digest (an empty one matches nothing) are checked before the file, flushed to
// disk, is moved into the blob store; then the row (paired_device / direct) and its sync-log
// entry are written under the store's write lock. Every failure removes the partial file.
Result<ItemFetch> download_relay_item(const model::RelayItemPayload& item,
                                      const CliContext& context,
                                      const storage::PairingRecord& pairing,
                                      const RetryClock& clock = RetryClock::system());

}  // namespace ferrylo::relay
