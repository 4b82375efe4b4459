#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "relay/http_client.h"
#include "util/error.h"
#include "util/sha256.h"

namespace ferrylo::relay {

// Bytes of the file that the hashing maps at once, and after which it hints the kernel to start
// writing them back.
inline constexpr uint64_t DOWNLOAD_HASH_WINDOW = 8u << 20;
// Bytes of a chunk gathered before they are written: the page cache takes large writes at a
// fraction of the cost per byte of the client's 16 KiB pieces, far more than the copy costs.
inline constexpr size_t DOWNLOAD_WRITE_BLOCK = 256u << 10;

// The partial file of one download, a file of this run's own in "staging". The file is hashed
// front to back behind the chunks that are whole, by a thread of its own once the file outgrows
// one hash window, so the network waits for no hash.
//
// Each chunk's bytes are gathered into a block of DOWNLOAD_WRITE_BLOCK bytes and written to
// their place as the block fills, whatever order the chunks arrive in, so the download holds at
// most one block per request in flight.
//
// A chunk's place is known once the length of every chunk before it is: from its Content-Length
// as its answer begins, else once it is whole. A chunk that arrives before its place is known
// waits, paused in the client (which then holds at most one read of it, so a download holds
// ahead at most one read per request in flight beside the window the hash maps). An attempt
// that breaks off is simply written over by the next one: no byte of a chunk that is not whole
// has been hashed, and nothing the attempt announced holds. Only when chunks after it hold bytes
// where the length it announced put them must the next attempt bring that length; one that does
// not fails the download, with PLACED_ON_TRUST when the file may start over. A chunk whose place
// would pass the stated size fails it only once that place is sure (every chunk before it whole);
// until then it waits as one whose place is unknown. The file is removed on every way out except
// `handed_on`.
class DownloadFile {
 public:
  // What a download whose chunks were placed by a length that the next answer did not bring
  // fails with, when it may start over.
  static constexpr std::string_view PLACED_ON_TRUST =
      "a chunk of the download was placed by a length its answer did not bring";

  // A stated size bounds the file: a chunk that would reach past it fails with `size_error`.
  // Without `may_start_over`, a chunk that does not bring the length kept for it fails with
  // "invalid binary relay response".
  DownloadFile(std::optional<uint64_t> size_limit, std::string size_error,
               bool may_start_over = false);
  ~DownloadFile();
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // A new file "{stem}.{uuid}.part" in `staging_dir`.
  Status create(const std::filesystem::path& staging_dir, const std::string& stem);
  const std::filesystem::path& path() const;

  // The parts of a body sink for the attempts at chunk `index`: an attempt begins at the chunk's
  // start, and a length it announces is the chunk's while it runs and, once it is whole, for
  // good. A refusal (Stop) leaves its reason in `error`.
  bool begin(uint64_t index, std::optional<uint64_t> length);
  SinkAnswer take(uint64_t index, std::string_view bytes);
  bool placed(uint64_t index);
  // `begin`, `take` and `placed` for the chunk, as a request's sink.
  BodySink sink(uint64_t index);

  // Chunk `index` has arrived whole; gives its length.
  Result<uint64_t> complete(uint64_t index);

  const std::optional<StorageError>& error() const { return error_; }
  // The first chunk that is not whole: every one before it is.
  uint64_t next() const { return next_; }

  // Waits for the hash and gives the digest and size of the whole chunks, which the file then
  // holds exactly.
  Result<util::FileDigest> finish();
  // Flushes the file to disk.
  Status sync();
  // The file has been moved away (or removed by the blob store): nothing is left to remove.
  void handed_on();

 private:
  struct Chunk {
    std::optional<uint64_t> offset;
    std::optional<uint64_t> length;
    uint64_t written = 0;  // by the current attempt, `block` included
    std::string block;     // its last bytes, not written to the file yet
    bool begun = false;    // an attempt began before
    // `length` is what an attempt that broke off announced, kept because chunks after this one
    // were placed by it.
    bool length_kept = false;
    // Its place, which rests on what answers not yet whole announced, does not fit the stated
    // size: it waits until every chunk before it is whole.
    bool wait_for_place = false;
    bool whole = false;
  };
  struct Hasher;

  // The chunk's offset, once every chunk before it has a length.
  std::optional<uint64_t> offset_of(uint64_t index);
  // Whether a chunk after `index` holds bytes where its place was.
  bool held_after(uint64_t index) const;
  void forget_places_after(uint64_t index);
  SinkAnswer fail(StorageError error);
  // A chunk that is not of the length kept for it: chunks after it rest on a length that no whole
  // answer brought.
  SinkAnswer misfit(uint64_t index, StorageError final_error);
  bool past_limit(uint64_t offset, uint64_t bytes) const;
  // Writes the chunk's block, which ends `written` bytes after `offset`.
  bool write_block(Chunk& chunk, uint64_t offset);
  void release_block(Chunk& chunk);

  std::optional<uint64_t> size_limit_;
  std::string size_error_;
  bool may_start_over_ = false;
  platform::OwnedFile file_;
  // Chunks from `next_` on that an attempt has begun, or that are whole.
  std::map<uint64_t, Chunk> chunks_;
  uint64_t next_ = 0;
  uint64_t whole_bytes_ = 0;  // of chunks 0 to next_ - 1
  std::unique_ptr<Hasher> hasher_;
  // The memory of blocks whose chunk is whole, for the next chunks.
  std::vector<std::string> spare_blocks_;
  std::optional<StorageError> error_;
};

}  // namespace ferrylo::relay
