#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/fs.h"

namespace ferrylo::storage {

// Copies from the current offset of `in` to the current offset of `out` until `in` ends or
// `max_bytes` have been copied, in bounded pieces (in-kernel where the files allow it). Gives
// the number of bytes copied.
platform::OsResult<uint64_t> copy_file_contents(int in, int out,
                                                std::optional<uint64_t> max_bytes = std::nullopt);

// Makes a file durable while it is being written: writeback is started every few MiB, and a
// thread of its own flushes what was written so far every few tens of MiB. So the fsync that
// must come before the file's rename finds almost nothing left, instead of waiting for the whole
// file. `fd` must stay open while the value lives; the thread is joined on every way out.
class GrowingFileSync {
 public:
  explicit GrowingFileSync(int fd);
  ~GrowingFileSync();
  GrowingFileSync(const GrowingFileSync&) = delete;
  GrowingFileSync& operator=(const GrowingFileSync&) = delete;

  // The file now holds `size` bytes written front to back. Called by the one writer.
  void wrote(uint64_t size);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ferrylo::storage
