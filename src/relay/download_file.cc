#include "relay/download_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/signals.h"
#include "storage/storage.h"

namespace ferrylo::relay {
namespace {

constexpr std::string_view INVALID_BINARY = "invalid binary relay response";

platform::OsStatus write_at(int fd, std::string_view bytes, uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

}  // namespace

struct DownloadFile::Hasher {
  int fd = -1;
  util::Sha256 sha;
  uint64_t hashed = 0;  // the thread's while it runs, else the caller's

  std::mutex mutex;
  std::condition_variable more;
  uint64_t target = 0;   // bytes of whole chunks
  bool closing = false;  // hash up to the target, then end
  bool abandon = false;  // end at once
  int error = 0;
  std::thread thread;

  // Hashes the file from `hashed` to `end` through mappings of one window at a time, and starts
  // the writeback of each window hashed: the page cache serves the hash, and the flush before
  // the file is stored finds little left to do. Gives 0 or the errno of a mapping that failed.
  int hash_to(uint64_t end) {
    static const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    while (hashed < end) {
      const uint64_t from = hashed / page * page;
      const uint64_t to = std::min(end, from + DOWNLOAD_HASH_WINDOW);
      const size_t length = static_cast<size_t>(to - from);
      // Populated at once: a page fault per page of the window costs more than its hash.
      void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd,
                         static_cast<off_t>(from));
      if (map == MAP_FAILED) return errno;
      sha.update(static_cast<const char*>(map) + (hashed - from), to - hashed);
      ::munmap(map, length);
      // Only a hint; a file system that cannot is no failure.
      ::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(length),
                        SYNC_FILE_RANGE_WRITE);
      hashed = to;
    }
    return 0;
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      // Woken a window at a time, so a download of small chunks costs few wake-ups.
      more.wait(lock,
                [&] { return abandon || closing || target - hashed >= DOWNLOAD_HASH_WINDOW; });
      if (abandon) return;
      const uint64_t end = target;
      if (closing && end <= hashed) return;
      lock.unlock();
      const int err = hash_to(end);
      lock.lock();
      if (err != 0) {
        error = err;
        return;
      }
    }
  }

  void publish(uint64_t whole) {
    {
      std::lock_guard lock(mutex);
      target = whole;
    }
    more.notify_one();
  }

  void stop(bool drain) {
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(mutex);
      closing = true;
      abandon = !drain;
    }
    more.notify_one();
    thread.join();
  }
};

DownloadFile::DownloadFile(std::optional<uint64_t> size_limit, std::string size_error,
                           bool may_start_over)
    : size_limit_(size_limit),
      size_error_(std::move(size_error)),
      may_start_over_(may_start_over) {}

DownloadFile::~DownloadFile() {
  if (hasher_) hasher_->stop(false);
  if (!file_.path.empty()) ::unlink(file_.path.c_str());
}

const std::filesystem::path& DownloadFile::path() const {
  return file_.path;
}

Status DownloadFile::create(const std::filesystem::path& staging_dir, const std::string& stem) {
  auto owned = platform::create_owned_file(
      staging_dir, [&] { return platform::unique_name(stem + ".", storage::PARTIAL_SUFFIX); });
  if (!owned) {
    // "staging" lies in the data folder's root, which a lock failure names.
    return util::fail(storage::owned_file_failure(staging_dir.parent_path(), owned.error()));
  }
  file_ = std::move(*owned);
  hasher_ = std::make_unique<Hasher>();
  hasher_->fd = file_.fd.get();
  return {};
}

std::optional<uint64_t> DownloadFile::offset_of(uint64_t index) {
  if (index == next_) return whole_bytes_;
  const auto it = chunks_.find(index);
  if (it != chunks_.end() && it->second.offset) return it->second.offset;
  // Every chunk between the first that is not whole and this one is in flight or whole, so the
  // walk is as short as the window of requests.
  uint64_t offset = whole_bytes_;
  for (uint64_t before = next_; before < index; ++before) {
    const auto at = chunks_.find(before);
    if (at == chunks_.end() || !at->second.length) return std::nullopt;
    offset += *at->second.length;
  }
  // Kept until a length before it changes, which only one that no chunk after it holds bytes by
  // may do.
  if (it != chunks_.end()) it->second.offset = offset;
  return offset;
}

bool DownloadFile::held_after(uint64_t index) const {
  for (auto it = chunks_.upper_bound(index); it != chunks_.end(); ++it) {
    const Chunk& later = it->second;
    if (later.written > 0 || (later.whole && later.length > 0)) return true;
  }
  return false;
}

void DownloadFile::forget_places_after(uint64_t index) {
  for (auto it = chunks_.upper_bound(index); it != chunks_.end(); ++it) {
    it->second.offset.reset();
    it->second.wait_for_place = false;
  }
}

SinkAnswer DownloadFile::fail(StorageError error) {
  if (!error_) error_ = std::move(error);
  return SinkAnswer::Stop;
}

SinkAnswer DownloadFile::misfit(uint64_t index, StorageError final_error) {
  if (may_start_over_ && chunks_[index].length_kept) {
    return fail(StorageError::message(std::string(PLACED_ON_TRUST)));
  }
  return fail(std::move(final_error));
}

bool DownloadFile::past_limit(uint64_t offset, uint64_t bytes) const {
  return size_limit_ && (offset > *size_limit_ || bytes > *size_limit_ - offset);
}

bool DownloadFile::begin(uint64_t index, std::optional<uint64_t> length) {
  if (error_) return false;
  Chunk& chunk = chunks_[index];
  // What an attempt that broke off gathered is dropped with it, and so is what it announced,
  // unless chunks after this one hold bytes where that put them: then this attempt must bring
  // that length.
  chunk.written = 0;
  chunk.block.clear();
  if (!chunk.begun || chunk.length == length) {
    chunk.length = length;
  } else if (!held_after(index)) {
    chunk.length = length;
    chunk.length_kept = false;
    forget_places_after(index);
  } else {
    chunk.length_kept = true;
    if (length) {
      misfit(index, StorageError::message(std::string(INVALID_BINARY)));
      return false;
    }
  }
  chunk.begun = true;
  if (const auto offset = offset_of(index); chunk.length && offset) {
    // Refused before its first byte once its place is sure: no more of a transfer too large is
    // fetched. Until then its place rests on what answers not yet whole announced.
    if (past_limit(*offset, *chunk.length)) {
      if (index != next_) {
        chunk.wait_for_place = true;
        return true;
      }
      fail(StorageError::message(size_error_));
      return false;
    }
  }
  return true;
}

SinkAnswer DownloadFile::take(uint64_t index, std::string_view bytes) {
  if (error_) return SinkAnswer::Stop;
  const auto offset = offset_of(index);
  if (!offset) return SinkAnswer::Pause;
  Chunk& chunk = chunks_[index];
  if (chunk.wait_for_place && index != next_) return SinkAnswer::Pause;
  const uint64_t at = *offset + chunk.written;  // where these bytes go
  if (past_limit(at, bytes.size())) {
    if (index != next_) {
      chunk.wait_for_place = true;
      return SinkAnswer::Pause;
    }
    return fail(StorageError::message(size_error_));
  }
  if (chunk.length && bytes.size() > *chunk.length - std::min(chunk.written, *chunk.length)) {
    return misfit(index, StorageError::message(std::string(INVALID_BINARY)));
  }
  if (chunk.block.capacity() < DOWNLOAD_WRITE_BLOCK) {
    if (spare_blocks_.empty()) {
      chunk.block.reserve(DOWNLOAD_WRITE_BLOCK);
    } else {
      chunk.block = std::move(spare_blocks_.back());
      spare_blocks_.pop_back();
    }
  }
  while (!bytes.empty()) {
    // A full block is written at once, so there is always room.
    const size_t piece = std::min(DOWNLOAD_WRITE_BLOCK - chunk.block.size(), bytes.size());
    chunk.block.append(bytes.substr(0, piece));
    chunk.written += piece;
    bytes.remove_prefix(piece);
    if (chunk.block.size() >= DOWNLOAD_WRITE_BLOCK && !write_block(chunk, *offset)) {
      return SinkAnswer::Stop;
    }
  }
  return SinkAnswer::Took;
}

bool DownloadFile::write_block(Chunk& chunk, uint64_t offset) {
  if (chunk.block.empty()) return true;
  const uint64_t at = offset + chunk.written - chunk.block.size();
  if (auto written = write_at(file_.fd.get(), chunk.block, at); !written) {
    fail(StorageError::io_errno(written.error()));
    return false;
  }
  chunk.block.clear();
  return true;
}

void DownloadFile::release_block(Chunk& chunk) {
  // As many as there are requests in flight are enough; the rest is freed.
  if (chunk.block.capacity() >= DOWNLOAD_WRITE_BLOCK && spare_blocks_.size() < 8) {
    chunk.block.clear();
    spare_blocks_.push_back(std::move(chunk.block));
  }
  chunk.block = {};
}

bool DownloadFile::placed(uint64_t index) {
  // A failed download lets every transfer go on to its refusal.
  if (error_) return true;
  if (!offset_of(index)) return false;
  const auto it = chunks_.find(index);
  return it == chunks_.end() || !it->second.wait_for_place || index == next_;
}

BodySink DownloadFile::sink(uint64_t index) {
  return {.begin = [this, index](std::optional<uint64_t> length) { return begin(index, length); },
          .take = [this, index](std::string_view bytes) { return take(index, bytes); },
          .ready = [this, index] { return placed(index); }};
}

Result<uint64_t> DownloadFile::complete(uint64_t index) {
  if (error_) return util::fail(*error_);
  Chunk& chunk = chunks_[index];
  if (!chunk.length) chunk.length = chunk.written;
  if (chunk.written != *chunk.length) {
    misfit(index, StorageError::message(std::string(INVALID_BINARY)));
    return util::fail(*error_);
  }
  if (chunk.written > 0) {
    // Bytes were taken, so the chunk has its place.
    if (!write_block(chunk, *offset_of(index))) return util::fail(*error_);
  }
  release_block(chunk);
  chunk.whole = true;
  const uint64_t length = *chunk.length;
  const uint64_t before = whole_bytes_;
  for (auto it = chunks_.find(next_); it != chunks_.end() && it->second.whole;
       it = chunks_.find(next_)) {
    whole_bytes_ += *it->second.length;
    chunks_.erase(it);
    ++next_;
  }
  if (whole_bytes_ / DOWNLOAD_HASH_WINDOW == before / DOWNLOAD_HASH_WINDOW) return length;
  // A file of one window is hashed at the end instead: a small download never costs a thread.
  if (!hasher_->thread.joinable()) {
    try {
      hasher_->thread = platform::start_thread([h = hasher_.get()] { h->run(); });
    } catch (const std::system_error& e) {
      // The system's refusal, not the item's: it ends a pull.
      error_ = StorageError::io(
          fmt::format("could not start a thread for the download: {}", e.code().message()));
      return util::fail(*error_);
    }
  }
  hasher_->publish(whole_bytes_);
  return length;
}

Result<util::FileDigest> DownloadFile::finish() {
  if (error_) return util::fail(*error_);
  Hasher& h = *hasher_;
  if (h.thread.joinable()) {
    h.publish(whole_bytes_);
    h.stop(true);
    if (h.error != 0) return util::fail_errno(h.error);
  }
  if (const int err = h.hash_to(whole_bytes_); err != 0) return util::fail_errno(err);
  // An attempt that broke off may have reached past where its chunk ended for good.
  if (::ftruncate(file_.fd.get(), static_cast<off_t>(whole_bytes_)) != 0) {
    return util::fail_errno(errno);
  }
  return util::FileDigest{h.sha.finish_hex(), whole_bytes_};
}

Status DownloadFile::sync() {
  if (::fsync(file_.fd.get()) != 0 && errno != EINVAL) return util::fail_errno(errno);
  return {};
}

void DownloadFile::handed_on() {
  // The lock goes with the descriptor only now, so no sweep could take the file before.
  file_.path.clear();
  file_.fd.reset();
}

}  // namespace ferrylo::relay
