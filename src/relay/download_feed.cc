#include "relay/download_feed.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/fs.h"
#include "storage/file_copy.h"
#include "storage/storage.h"

namespace ferrylo::relay {
namespace {

namespace fs = std::filesystem;

// Pieces of the chunk whose turn it is are passed on at this size.
constexpr uint64_t PIECE_BYTES = 1u << 20;
// Written pieces kept for reuse, at most this many bytes of them. No more pieces than the queue,
// the gathering and the chunks held ahead can use ever exist at once, so in practice every one is
// kept: one freed here would soon be allocated afresh, page faults and all.
constexpr uint64_t SPARE_BYTES = DOWNLOAD_QUEUE_BYTES + DOWNLOAD_AHEAD_BYTES + (2u << 20);

struct Piece {
  uint64_t chunk = 0;
  std::string bytes;
};

}  // namespace

struct PartialFile::State {
  // One thread writes the pieces, another hashes them, each walking the queue at its own
  // position, so neither waits for the other; a piece is freed once both have passed it.
  enum Role { WRITE, HASH };

  platform::OwnedFile owned;

  // Owned by their role's thread while it is busy, else by whoever holds `mutex`.
  std::optional<storage::GrowingFileSync> durable;  // of owned.fd, used by the writer
  uint64_t size = 0;                                // written
  util::Sha256 hasher;
  bool hashing = true;  // false once hashed bytes were taken back: the file is hashed at the end
  std::optional<uint64_t> last_chunk[2];  // the chunk of the last piece each role took
  uint64_t chunk_start = 0;               // the size when the writer began its last chunk

  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable room;
  std::condition_variable idle;
  std::deque<Piece> queue;
  uint64_t front = 0;  // the position of queue.front()
  uint64_t position[2] = {0, 0};
  bool busy[2] = {false, false};
  uint64_t queued_bytes = 0;
  bool holding = false;  // no piece may be taken: bytes are being taken back
  bool closing = false;  // each role ends once it has passed every piece
  bool abandon = false;  // each role ends at once
  int error = 0;
  std::vector<std::string> spare;
  uint64_t spare_bytes = 0;
  std::thread writer;
  std::thread hasher_thread;

  void keep_spare(std::string bytes) {
    if (spare_bytes + bytes.capacity() > SPARE_BYTES) return;
    bytes.clear();
    spare_bytes += bytes.capacity();
    spare.push_back(std::move(bytes));
  }

  void consume(Role role) {
    uint64_t& at = position[role];
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [&] {
        return error != 0 || abandon || closing || (!holding && at < front + queue.size());
      });
      if (error != 0 || abandon) return;
      if (at >= front + queue.size()) {
        if (closing) return;
        continue;
      }
      if (holding) continue;
      // References into a deque stay valid while other pieces are pushed or popped.
      const Piece& piece = queue[at - front];
      busy[role] = true;
      lock.unlock();
      const int err = role == WRITE ? write(piece) : hash(piece);
      lock.lock();
      busy[role] = false;
      ++at;
      if (err != 0) error = err;
      while (!queue.empty() && front < position[WRITE] && front < position[HASH]) {
        queued_bytes -= queue.front().bytes.size();
        keep_spare(std::move(queue.front().bytes));
        queue.pop_front();
        ++front;
      }
      room.notify_all();
      idle.notify_all();
      if (error != 0) {
        work.notify_all();
        return;
      }
    }
  }

  int write(const Piece& piece) {
    if (last_chunk[WRITE] != piece.chunk) {
      last_chunk[WRITE] = piece.chunk;
      chunk_start = size;
    }
    if (auto written = platform::write_all(owned.fd.get(), piece.bytes); !written) {
      return written.error();
    }
    size += piece.bytes.size();
    durable->wrote(size);
    return 0;
  }

  int hash(const Piece& piece) {
    last_chunk[HASH] = piece.chunk;
    if (hashing) hasher.update(piece.bytes);
    return 0;
  }

  // Takes back every piece of `chunk`, the last chunk appended; `mutex` is held.
  void take_back(std::unique_lock<std::mutex>& lock, uint64_t chunk) {
    holding = true;
    idle.wait(lock, [&] { return !busy[WRITE] && !busy[HASH]; });
    // Its pieces are the last ones queued: chunks are appended in order.
    while (!queue.empty() && queue.back().chunk == chunk) {
      queued_bytes -= queue.back().bytes.size();
      keep_spare(std::move(queue.back().bytes));
      queue.pop_back();
    }
    for (uint64_t& at : position) at = std::min(at, front + queue.size());
    if (error == 0 && last_chunk[WRITE] == chunk && size > chunk_start) {
      const auto start = static_cast<off_t>(chunk_start);
      if (::ftruncate(owned.fd.get(), start) != 0 || ::lseek(owned.fd.get(), start, SEEK_SET) < 0) {
        error = errno;
      } else {
        size = chunk_start;
        // Its record of what was flushed would run past the end.
        durable.reset();
        durable.emplace(owned.fd.get());
      }
    }
    // The running digest holds bytes taken back: the file's is read at the end instead.
    if (last_chunk[HASH] == chunk) hashing = false;
    holding = false;
    work.notify_all();
    room.notify_all();
  }

  void stop(bool drain) {
    {
      std::lock_guard lock(mutex);
      closing = true;
      abandon = !drain;
    }
    work.notify_all();
    if (writer.joinable()) writer.join();
    if (hasher_thread.joinable()) hasher_thread.join();
    durable.reset();
  }
};

PartialFile::PartialFile() : state_(std::make_unique<State>()) {}

PartialFile::~PartialFile() {
  state_->stop(false);
  if (!state_->owned.path.empty()) ::unlink(state_->owned.path.c_str());
}

const fs::path& PartialFile::path() const {
  return state_->owned.path;
}

Status PartialFile::create(const fs::path& staging_dir, const std::string& stem) {
  State& s = *state_;
  auto owned = platform::create_owned_file(
      staging_dir, [&] { return platform::unique_name(stem + ".", storage::PARTIAL_SUFFIX); });
  if (!owned) {
    // "staging" lies in the data folder's root, which a lock failure names.
    return util::fail(storage::owned_file_failure(staging_dir.parent_path(), owned.error()));
  }
  s.owned = std::move(*owned);
  s.durable.emplace(s.owned.fd.get());
  s.writer = std::thread([&s] { s.consume(State::WRITE); });
  s.hasher_thread = std::thread([&s] { s.consume(State::HASH); });
  return {};
}

Status PartialFile::append(uint64_t chunk, std::string bytes) {
  if (bytes.empty()) return {};
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.room.wait(lock, [&] {
    return s.error != 0 || s.queued_bytes == 0 ||
           s.queued_bytes + bytes.size() <= DOWNLOAD_QUEUE_BYTES;
  });
  if (s.error != 0) return util::fail_errno(s.error);
  s.queued_bytes += bytes.size();
  s.queue.push_back({chunk, std::move(bytes)});
  s.work.notify_all();
  return {};
}

Status PartialFile::drop_chunk(uint64_t chunk) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.take_back(lock, chunk);
  if (s.error != 0) return util::fail_errno(s.error);
  return {};
}

std::string PartialFile::take_buffer() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.spare.empty()) return {};
  std::string bytes = std::move(s.spare.back());
  s.spare.pop_back();
  s.spare_bytes -= bytes.capacity();
  return bytes;
}

Result<util::FileDigest> PartialFile::finish() {
  State& s = *state_;
  s.stop(true);
  if (s.error != 0) return util::fail_errno(s.error);
  if (!s.hashing) return util::sha256_file(s.owned.path);
  return util::FileDigest{s.hasher.finish_hex(), s.size};
}

void PartialFile::handed_on() {
  // The lock goes with the descriptor only now, so no sweep could take the file before.
  state_->owned.path.clear();
  state_->owned.fd.reset();
}

ChunkFeed::ChunkFeed(PartialFile& file, std::optional<uint64_t> size_limit, std::string size_error)
    : file_(file),
      size_limit_(size_limit),
      size_error_(std::move(size_error)),
      // Every piece has one fixed capacity and is never grown, so the file's spare pieces always
      // fit and no memory is allocated afresh once the first few pieces exist.
      piece_bytes_(static_cast<size_t>(
          std::clamp<uint64_t>(size_limit.value_or(PIECE_BYTES), 1, PIECE_BYTES))) {}

bool ChunkFeed::piece(uint64_t index, std::string_view bytes) {
  if (error_ || deferred_.contains(index)) return false;
  received_ += bytes.size();
  if (size_limit_ && received_ > *size_limit_) return failed(StorageError::message(size_error_));
  uint64_t& arrived = arrived_[index];
  arrived += bytes.size();
  largest_ = std::max(largest_, arrived);
  if (index != next_) {
    if (held_bytes_ + bytes.size() > DOWNLOAD_AHEAD_BYTES) {
      // Held whole it would take more than the bound: it streams through at its turn instead.
      forget(index);
      deferred_.insert(index);
      return false;
    }
    held_bytes_ += bytes.size();
    std::vector<std::string>& held = held_[index];
    while (!bytes.empty()) {
      if (held.empty() || held.back().size() == piece_bytes_) held.push_back(new_piece());
      fill(held.back(), bytes);
    }
    return true;
  }
  while (!bytes.empty()) {
    if (gathered_.capacity() < piece_bytes_) gathered_ = new_piece();
    fill(gathered_, bytes);
    if (gathered_.size() == piece_bytes_ && !pass_on(index, std::exchange(gathered_, {}))) {
      return false;
    }
  }
  return true;
}

Status ChunkFeed::discard(uint64_t index) {
  deferred_.erase(index);
  forget(index);
  if (index != next_) return {};
  gathered_.clear();
  if (auto dropped = file_.drop_chunk(index); !dropped) {
    error_ = dropped.error();
    return dropped;
  }
  return {};
}

Result<uint64_t> ChunkFeed::complete(uint64_t index) {
  if (error_) return util::fail(*error_);
  const uint64_t length = arrived_[index];
  arrived_.erase(index);
  done_.insert(index);
  // The chunk whose turn comes next may be whole already, or have bytes held: both go now, and
  // the first one still arriving streams through from here on.
  while (done_.contains(next_) || held_.contains(next_)) {
    if (!gathered_.empty() && !pass_on(next_, std::exchange(gathered_, {}))) {
      return util::fail(*error_);
    }
    if (auto it = held_.find(next_); it != held_.end()) {
      std::vector<std::string> pieces = std::move(it->second);
      held_.erase(it);
      for (std::string& piece : pieces) {
        held_bytes_ -= piece.size();
        if (!pass_on(next_, std::move(piece))) return util::fail(*error_);
      }
    }
    if (!done_.erase(next_)) break;
    ++next_;
  }
  return length;
}

std::string ChunkFeed::new_piece() {
  std::string piece = file_.take_buffer();
  piece.clear();
  piece.reserve(piece_bytes_);
  return piece;
}

// Moves as much of `bytes` into `piece` as its capacity takes.
void ChunkFeed::fill(std::string& piece, std::string_view& bytes) const {
  const size_t take = std::min(bytes.size(), piece_bytes_ - piece.size());
  piece.append(bytes.substr(0, take));
  bytes.remove_prefix(take);
}

bool ChunkFeed::failed(StorageError error) {
  error_ = std::move(error);
  return false;
}

bool ChunkFeed::pass_on(uint64_t index, std::string bytes) {
  if (auto queued = file_.append(index, std::move(bytes)); !queued) return failed(queued.error());
  return true;
}

// What the current attempt at `index` brought and holds here; what it passed to the file stays.
void ChunkFeed::forget(uint64_t index) {
  if (auto it = arrived_.find(index); it != arrived_.end()) {
    received_ -= it->second;
    arrived_.erase(it);
  }
  if (auto it = held_.find(index); it != held_.end()) {
    for (const std::string& piece : it->second) held_bytes_ -= piece.size();
    held_.erase(it);
  }
}

}  // namespace ferrylo::relay
