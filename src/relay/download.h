#pragma once

#include <cstddef>
#include <cstdint>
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

// The stem of the partial file "{stem}.part" in "staging": the item's name, else its id, with
// each of " * / : < > ? \ | and every control character (NUL included) replaced by '_', trimmed
// of white space and cut to MAX_STAGED_STEM_BYTES on a character boundary. So it always names
// a file directly inside the staging folder.
std::string staged_file_stem(const model::RelayItemPayload& item);

// Chunk requests in flight: 4 for a video or from 32 MiB, 3 from 8 MiB, else 2.
size_t download_worker_count(int64_t size_basis, bool video);

// Fetches chunk 0 from the JSON chunk route and the rest as raw bytes (2 to 4 in flight, each
// under the retry rule), writing them in index order into the partial file while hashing them.
// Only a few chunks are ever held in memory. The size and digest are checked before the file is
// moved into the blob store; then the row (paired_device / direct) and its sync-log entry are
// written under the store's write lock. Every failure removes the partial file.
Result<storage::ItemView> download_relay_item(const model::RelayItemPayload& item,
                                              const CliContext& context,
                                              const storage::PairingRecord& pairing,
                                              const RetryClock& clock = RetryClock::system());

}  // namespace ferrylo::relay
