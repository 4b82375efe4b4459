#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "relay/answer_records.h"
#include "relay/chunk_requests.h"
#include "relay/context.h"
#include "storage/item_view.h"
#include "storage/pairing_record.h"
#include "util/error.h"

// The resumable blob upload: an item's content goes to the relay as raw chunks, after asking
// which chunks the relay already holds.
namespace ferrylo::relay {

// Chunk size and requests in flight, fixed from the item's view before the file is read.
struct UploadPlan {
  uint64_t chunk_size = 0;
  size_t workers = 0;

  bool operator==(const UploadPlan&) const = default;
};

// Video or 32 MiB and more: 512 KiB, 4; 8 MiB and more: 256 KiB, 3; else 128 KiB, 2.
UploadPlan plan_upload(const storage::ItemView& view);

// The chunk indexes below `chunk_count` that the relay reported, merged into disjoint ranges.
// Indexes past the end are dropped, so a range like [0, 2^64 - 1] costs one range, not one
// entry per index, and can never make an unfinished upload look complete.
class ReceivedChunks {
 public:
  ReceivedChunks() = default;
  ReceivedChunks(std::span<const RelayBlobStatusRange> ranges, uint64_t chunk_count);

  uint64_t count() const { return count_; }
  // Sorted, disjoint, not adjacent; every end is below the chunk count.
  const std::vector<RelayBlobStatusRange>& ranges() const { return ranges_; }
  // The bytes of the held chunks of a `size`-byte blob cut into `chunk_size` pieces.
  uint64_t bytes(uint64_t size, uint64_t chunk_size) const;
  // The first `limit` indexes from `from` on that are not held, ascending. The upload takes
  // them a batch at a time, so its memory does not grow with the chunk count.
  std::vector<uint64_t> pending(uint64_t from, uint64_t chunk_count, size_t limit) const;

 private:
  std::vector<RelayBlobStatusRange> ranges_;
  uint64_t count_ = 0;
};

// Sends `file` to the relay as the content of the item `view` describes, skipping the chunks
// the relay reports as held, with 2 to 4 chunk requests in flight and the progress line. The
// relay is told the view's id, update time, MIME type, size (the file's length when it has
// none) and digest as they stand, so the item need not be stored yet. Each chunk is read from
// the file when its request is built, so memory stays bounded by the chunks in flight.
Status upload_blob_file(const CliContext& context, const storage::PairingRecord& pairing,
                        const storage::ItemView& view, const std::filesystem::path& file,
                        const RetryClock& clock = RetryClock::system());

// Whether the relay reports every chunk of `file`, cut as upload_blob_file cuts it for `view`,
// held at the view's update time: one status probe. A probe that fails in any way is not that.
bool relay_holds_whole(const CliContext& context, const storage::PairingRecord& pairing,
                       const storage::ItemView& view, const std::filesystem::path& file);

// upload_blob_file for one stored image or file item: its blob, described by its row.
Status upload_relay_blob(const CliContext& context, const storage::PairingRecord& pairing,
                         const storage::ItemView& view,
                         const RetryClock& clock = RetryClock::system());

}  // namespace ferrylo::relay
