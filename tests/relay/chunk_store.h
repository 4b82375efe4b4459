#pragma once

// Where the loopback relay keeps chunk bytes: one anonymous memory file, written and read with
// pread/pwrite. Taking a chunk in costs one copy into it, with no lock held, no page faults of
// the relay's own heap and no reassembly of the blob, so the relay keeps up with any client on
// the loopback and a benchmark measures the client.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ferrylo::test_relay {

class ChunkFile;

// A range of the chunk file that holds one chunk's bytes; its pages go back when the last
// holder lets go, so a blob replaced while it is being served stays readable until then.
class Region {
 public:
  Region(std::shared_ptr<ChunkFile> file, std::uint64_t offset, std::uint64_t length)
      : file_(std::move(file)), offset_(offset), length_(length) {}
  ~Region();
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  std::uint64_t size() const { return length_; }
  // Writes `bytes` at `at` within the region; false on a write error or past its end.
  bool write(std::uint64_t at, std::string_view bytes) const;
  // Reads `length` bytes from `at` within the region into `out`.
  bool read(std::uint64_t at, char* out, std::size_t length) const;

 private:
  std::shared_ptr<ChunkFile> file_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

using RegionPtr = std::shared_ptr<const Region>;

class ChunkFile : public std::enable_shared_from_this<ChunkFile> {
 public:
  // Throws std::runtime_error when no memory file can be made.
  static std::shared_ptr<ChunkFile> create();
  ~ChunkFile();
  ChunkFile(const ChunkFile&) = delete;
  ChunkFile& operator=(const ChunkFile&) = delete;

  // A new region of `length` bytes (page-aligned, never reused while the relay runs).
  std::shared_ptr<Region> reserve(std::uint64_t length);
  // A region holding a copy of `bytes`; none on a write error.
  RegionPtr store(std::string_view bytes);

 private:
  friend class Region;
  explicit ChunkFile(int fd) : fd_(fd) {}
  int fd_;
  std::atomic<std::uint64_t> next_{0};
};

// A blob as a sequence of chunk regions, readable by byte offset; immutable once built.
class BlobBytes {
 public:
  explicit BlobBytes(std::vector<RegionPtr> parts);

  std::uint64_t size() const { return size_; }
  // Copies [offset, offset + length) into `out`; false on a read error or past the end.
  bool read(std::uint64_t offset, char* out, std::size_t length) const;
  std::string slice(std::uint64_t offset, std::size_t length) const;
  std::string whole() const { return slice(0, static_cast<std::size_t>(size_)); }

 private:
  std::vector<RegionPtr> parts_;
  std::vector<std::uint64_t> starts_;  // offset of each part in the blob
  std::uint64_t size_ = 0;
};

}  // namespace ferrylo::test_relay
