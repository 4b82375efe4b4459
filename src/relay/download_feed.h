#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/sha256.h"

// Where the chunks of a download go as they arrive: a partial file written front to back, fed in
// index order, with a bounded amount of memory in between.
namespace ferrylo::relay {

// Bytes of chunks that arrived ahead of their turn and wait in memory; a chunk that would take
// more is given up and fetched again at its turn.
inline constexpr uint64_t DOWNLOAD_AHEAD_BYTES = 16u << 20;
// Bytes queued for the writer; the feed waits while more are queued.
inline constexpr uint64_t DOWNLOAD_QUEUE_BYTES = 8u << 20;

// The partial download: a file of this run's own in "staging", written front to back by one
// thread while another hashes the same bytes, so the network waits for neither, and made durable
// as it grows. The memory of written pieces is handed out again. The file is removed on every way
// out except `handed_on`.
class PartialFile {
 public:
  PartialFile();
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // A new file "{stem}.{uuid}.part" in `staging_dir`.
  Status create(const std::filesystem::path& staging_dir, const std::string& stem);
  const std::filesystem::path& path() const;

  // Queues bytes of chunk `chunk`; chunks come in ascending order. Waits while the queue is full
  // (one piece larger than the bound goes in alone).
  Status append(uint64_t chunk, std::string bytes);
  // Takes back every byte of `chunk`, the last chunk appended, queued or written: the file ends
  // where that chunk began.
  Status drop_chunk(uint64_t chunk);
  // Memory for the next piece: a written one's when there is one, else empty.
  std::string take_buffer();

  // Writes what is queued and gives the digest and size of the file.
  Result<util::FileDigest> finish();
  // The file has been moved away (or removed by the blob store): nothing is left to remove.
  void handed_on();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Puts the chunks into the partial file in index order as their bytes arrive. The bytes of the
// chunk whose turn it is stream through, gathered into larger pieces; those of chunks that run
// ahead wait here until their turn, at most DOWNLOAD_AHEAD_BYTES of them, whatever the chunks'
// sizes. A stated size is enforced as the bytes arrive.
class ChunkFeed {
 public:
  ChunkFeed(PartialFile& file, std::optional<uint64_t> size_limit, std::string size_error);

  // For the body sink of an attempt at chunk `index`. False ends that attempt: `error()` tells
  // why, or else the chunk ran ahead beyond the bound and is `deferred`.
  bool piece(uint64_t index, std::string_view bytes);
  // The attempt at chunk `index` ended without the whole chunk: whatever it passed on is taken
  // back, so the next attempt starts clean. Clears `deferred` for it.
  Status discard(uint64_t index);
  // Chunk `index` had to be given up for memory: it must be fetched again at its turn.
  bool deferred(uint64_t index) const { return deferred_.contains(index); }
  // Chunk `index` is whole; gives its length.
  Result<uint64_t> complete(uint64_t index);

  const std::optional<StorageError>& error() const { return error_; }
  // The chunk whose turn it is: every one before it is whole and passed on.
  uint64_t next() const { return next_; }
  // The longest chunk seen so far, whole or in part.
  uint64_t largest_chunk() const { return largest_; }
  // Bytes of chunks held ahead of their turn.
  uint64_t held_bytes() const { return held_bytes_; }

 private:
  std::string new_piece();
  void fill(std::string& piece, std::string_view& bytes) const;
  bool failed(StorageError error);
  bool pass_on(uint64_t index, std::string bytes);
  void forget(uint64_t index);

  PartialFile& file_;
  std::optional<uint64_t> size_limit_;
  std::string size_error_;
  size_t piece_bytes_;
  uint64_t next_ = 0;
  uint64_t received_ = 0;  // of whole chunks and of the current attempts at the others
  uint64_t largest_ = 0;
  uint64_t held_bytes_ = 0;
  std::string gathered_;  // of chunk next_
  std::map<uint64_t, std::vector<std::string>> held_;
  std::map<uint64_t, uint64_t> arrived_;  // bytes of each chunk's current attempt
  std::set<uint64_t> done_;
  std::set<uint64_t> deferred_;
  std::optional<StorageError> error_;
};

}  // namespace ferrylo::relay
