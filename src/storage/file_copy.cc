#include "storage/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// The hashing copy's blocks: a few, so reading, writing and hashing overlap, each large enough
// that a syscall or a hand-over per block costs nothing next to the bytes.
constexpr size_t HASH_BLOCK_BYTES = 1u << 20;
constexpr size_t HASH_BLOCKS = 4;
// Writeback of a growing file is started every this many bytes, and what was written is
// flushed every FLUSH_STEP.
constexpr uint64_t WRITEBACK_STEP = 8u << 20;
constexpr uint64_t FLUSH_STEP = 64u << 20;
// Smaller files are hashed on the copying thread: starting threads would cost more than the
// overlap saves.
constexpr uint64_t OVERLAP_FROM = 4u << 20;

bool kernel_copy_unsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF ||
         err == EPERM || err == ETXTBSY;
}

// Hashes, on a thread of its own, the blocks the copy has written, in order. A block's buffer is
// free again once `hashed` has passed it. The thread is joined on every way out.
class BlockHasher {
 public:
  BlockHasher() : thread_([this] { run(); }) {}
  ~BlockHasher() { stop(); }
  BlockHasher(const BlockHasher&) = delete;
  BlockHasher& operator=(const BlockHasher&) = delete;

  char* buffer(uint64_t block) { return buffers_[block % HASH_BLOCKS].get(); }

  // Waits until the buffer of `block` is no longer being hashed.
  void wait_free(uint64_t block) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return block < hashed_ + HASH_BLOCKS; });
  }

  // Block `block` (the next in order) holds `length` bytes to hash.
  void publish(uint64_t block, size_t length) {
    {
      std::lock_guard lock(mutex_);
      lengths_[block % HASH_BLOCKS] = length;
      filled_ = block + 1;
    }
    changed_.notify_all();
  }

  std::string finish() {
    stop();
    return digest_.finish_hex();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return hashed_ < filled_ || closing_; });
      if (hashed_ == filled_) return;
      const uint64_t block = hashed_;
      const size_t length = lengths_[block % HASH_BLOCKS];
      lock.unlock();
      digest_.update(buffer(block), length);
      lock.lock();
      ++hashed_;
      changed_.notify_all();
    }
  }

  // Hashes what was published, then ends the thread.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::array<std::unique_ptr<char[]>, HASH_BLOCKS> buffers_ = [] {
    std::array<std::unique_ptr<char[]>, HASH_BLOCKS> made;
    for (auto& b : made) b = std::make_unique_for_overwrite<char[]>(HASH_BLOCK_BYTES);
    return made;
  }();
  std::array<size_t, HASH_BLOCKS> lengths_{};
  util::Sha256 digest_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t filled_ = 0;
  uint64_t hashed_ = 0;
  bool closing_ = false;
  std::thread thread_;  // last, so it starts once everything above exists
};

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

// Copies through one buffer from `copied` up to `limit` or the end, showing each block to `seen`.
template <class Seen>
platform::OsResult<uint64_t> copy_through_buffer(int in, int out, uint64_t limit, uint64_t copied,
                                                 Seen&& seen) {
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
    seen(buffer.get(), length);
    copied += length;
  }
  return copied;
}

// The hashing copy of a small file, on the calling thread alone.
platform::OsResult<util::FileDigest> copy_and_hash_small(int in, int out, uint64_t limit) {
  util::Sha256 digest;
  auto copied = copy_through_buffer(
      in, out, limit, 0, [&](const char* block, size_t length) { digest.update(block, length); });
  if (!copied) return std::unexpected(copied.error());
  return util::FileDigest{digest.finish_hex(), *copied};
}

platform::OsResult<util::FileDigest> copy_and_hash_file(int in, int out,
                                                        std::optional<uint64_t> max_bytes) {
  const uint64_t limit = max_bytes.value_or(std::numeric_limits<uint64_t>::max());
  // A file that grows past the size seen here is still copied whole, only without the overlap.
  struct stat st {};
  if (::fstat(in, &st) != 0 || static_cast<uint64_t>(st.st_size) < OVERLAP_FROM) {
    return copy_and_hash_small(in, out, limit);
  }
  BlockHasher hasher;
  uint64_t copied = 0;
  for (uint64_t block = 0; copied < limit; ++block) {
    hasher.wait_free(block);
    char* buffer = hasher.buffer(block);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(limit - copied, HASH_BLOCK_BYTES));
    ssize_t n = 0;
    do {
      n = ::read(in, buffer, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    const auto length = static_cast<size_t>(n);
    if (auto written = platform::write_all(out, {buffer, length}); !written) {
      return std::unexpected(written.error());
    }
    hasher.publish(block, length);
    copied += length;
  }
  return util::FileDigest{hasher.finish(), copied};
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

  return copy_through_buffer(in, out, limit, copied, [](const char*, size_t) {});
}

}  // namespace ferrylo::storage
