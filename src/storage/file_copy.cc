#include "storage/file_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

namespace ferrylo::storage {
namespace {

constexpr uint64_t KERNEL_COPY_PIECE = uint64_t{1} << 30;
constexpr size_t BUFFER_BYTES = 256 * 1024;

// Writeback of a growing file is started every this many bytes, and what was written is
// flushed every FLUSH_STEP.
constexpr uint64_t WRITEBACK_STEP = 8u << 20;
constexpr uint64_t FLUSH_STEP = 64u << 20;

bool kernel_copy_unsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF ||
         err == EPERM || err == ETXTBSY;
}

}  // namespace

struct GrowingFileSync::State {
  int fd;
  uint64_t started = 0;  // writeback started up to here
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t size = 0;
  bool closing = false;
  std::thread flusher;

  void flush_as_it_grows() {
    uint64_t flushed = 0;
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return closing || size - flushed >= FLUSH_STEP; });
      if (closing) return;
      const uint64_t upto = size;
      lock.unlock();
      // A failure shows again in the fsync before the rename, which is the one that counts.
      ::fdatasync(fd);
      lock.lock();
      flushed = upto;
    }
  }
};

GrowingFileSync::GrowingFileSync(int fd) : state_(std::make_unique<State>()) {
  state_->fd = fd;
}

GrowingFileSync::~GrowingFileSync() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->changed.notify_all();
  if (state_->flusher.joinable()) state_->flusher.join();
}

void GrowingFileSync::wrote(uint64_t size) {
  State& s = *state_;
  if (size - s.started < WRITEBACK_STEP) return;
  // Only a hint to start writing; a file system that cannot is no failure.
  ::sync_file_range(s.fd, static_cast<off_t>(s.started), static_cast<off_t>(size - s.started),
                    SYNC_FILE_RANGE_WRITE);
  s.started = size;
  // The flusher starts with the first step, so a small file never costs a thread.
  if (size >= FLUSH_STEP && !s.flusher.joinable()) {
    s.flusher = std::thread([&s] { s.flush_as_it_grows(); });
  }
  {
    std::lock_guard lock(s.mutex);
    s.size = size;
  }
  s.changed.notify_all();
}

// Copies through one buffer from `copied` up to `limit` or the end.
platform::OsResult<uint64_t> copy_through_buffer(int in, int out, uint64_t limit, uint64_t copied) {
  std::unique_ptr<char[]> buffer;
  while (copied < limit) {
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(BUFFER_BYTES);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(limit - copied, BUFFER_BYTES));
    const ssize_t n = ::read(in, buffer.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    const auto length = static_cast<size_t>(n);
    if (auto written = platform::write_all(out, {buffer.get(), length}); !written) {
      return std::unexpected(written.error());
    }
    copied += length;
  }
  return copied;
}

platform::OsResult<uint64_t> copy_file_contents(int in, int out,
                                                std::optional<uint64_t> max_bytes) {
  const uint64_t limit = max_bytes.value_or(std::numeric_limits<uint64_t>::max());
  uint64_t copied = 0;

  // A zero answer is not trusted as the end: files such as those of /proc report no size to
  // the in-kernel copy, so the plain reads below make sure.
  while (copied < limit) {
    const size_t piece = static_cast<size_t>(std::min(limit - copied, KERNEL_COPY_PIECE));
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, piece, 0);
    if (n > 0) {
      copied += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !kernel_copy_unsupported(errno)) return std::unexpected(errno);
    break;
  }

  return copy_through_buffer(in, out, limit, copied);
}

}  // namespace ferrylo::storage
