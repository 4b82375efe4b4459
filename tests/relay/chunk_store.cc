/*
 * Keeps chunks in page-aligned ranges of one in-memory file and reads a blob back across them by
 * offset. A range is reserved, filled, then shared as a region that holds the file open.
 * Reservations meet only in an atomic counter, so concurrent writers land in disjoint ranges.
 */
#include "relay/chunk_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace ferrylo::test_relay {
namespace {

constexpr std::uint64_t PAGE = 4096;

}  // namespace

Region::~Region() {
  // Frees the pages; the file's size stays, the range reads as zeros from now on.
  if (length_ > 0) {
    ::fallocate(file_->fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset_),
                static_cast<off_t>(length_));
  }
}

bool Region::write(std::uint64_t at, std::string_view bytes) const {
  // Comparing with the room left, rather than adding to `at`, keeps a huge value from wrapping
  // round past the check.
  if (at > length_ || bytes.size() > length_ - at) return false;
  while (!bytes.empty()) {
    const ssize_t n =
        ::pwrite(file_->fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset_ + at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool Region::read(std::uint64_t at, char* out, std::size_t length) const {
  if (at > length_ || length > length_ - at) return false;
  while (length > 0) {
    const ssize_t n = ::pread(file_->fd_, out, length, static_cast<off_t>(offset_ + at));
    if (n < 0 && errno == EINTR) continue;
    // 0 is the end of the file, met when a reserved range was not written yet; retrying would
    // spin.
    if (n <= 0) return false;
    out += n;
    length -= static_cast<std::size_t>(n);
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::shared_ptr<ChunkFile> ChunkFile::create() {
  const int fd = ::memfd_create("ferrylo-test-relay-chunks", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot create the relay's chunk file");
  return std::shared_ptr<ChunkFile>(new ChunkFile(fd));
}

ChunkFile::~ChunkFile() {
  ::close(fd_);
}

std::shared_ptr<Region> ChunkFile::reserve(std::uint64_t length) {
  // Rounds up so that no two regions share a page: 1 and 4096 bytes take 4096, 4097 take 8192.
  const std::uint64_t span = (length + PAGE - 1) / PAGE * PAGE;
  return std::make_shared<Region>(shared_from_this(), next_.fetch_add(span), length);
}

RegionPtr ChunkFile::store(std::string_view bytes) {
  auto region = reserve(bytes.size());
  if (!region->write(0, bytes)) return nullptr;
  return region;
}

BlobBytes::BlobBytes(std::vector<RegionPtr> parts) : parts_(std::move(parts)) {
  starts_.reserve(parts_.size());
  for (const auto& part : parts_) {
    starts_.push_back(size_);
    size_ += part->size();
  }
}

bool BlobBytes::read(std::uint64_t offset, char* out, std::size_t length) const {
  if (offset > size_ || length > size_ - offset) return false;
  // From here on the blob holds a byte, so the search below finds a part starting at 0 and cannot
  // step before it.
  if (length == 0) return true;
  // The last part that starts at or before the offset; those after it follow in order.
  std::size_t part =
      static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) -
                               starts_.begin()) -
      1;
  // Parts of 5, 0 and 4 bytes start at 0, 5 and 5: 4 bytes from offset 3 take 2 from the first,
  // none from the empty one and 2 from the last.
  for (; length > 0; ++part) {
    const std::uint64_t within = offset - starts_[part];
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, parts_[part]->size() - within));
    if (take > 0 && !parts_[part]->read(within, out, take)) return false;
    out += take;
    offset += take;
    length -= take;
  }
  return true;
}

std::string BlobBytes::slice(std::uint64_t offset, std::size_t length) const {
  std::string out(length, '\0');
  if (!read(offset, out.data(), length)) return {};
  return out;
}

}  // namespace ferrylo::test_relay
