#pragma once

#include <zip.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/fd.h"

// libzip over a file descriptor we own, for the bundle writer and reader. libzip never opens,
// renames or removes a file here: it reads and writes through callbacks on our descriptor.
namespace ferrylo::storage {

struct FdZipSource;

// One member as the central directory records it.
struct ZipMemberInfo {
  uint64_t index = 0;
  uint64_t size = 0;  // uncompressed
  uint16_t method = 0;
  bool encrypted = false;
};

class ZipArchive {
 public:
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // An archive read from the first `length` bytes of `fd`. The end of the file is examined
  // first, so that a central directory that claims more members than the file could hold, or
  // a tail crowded with end records, is refused before libzip builds anything from it. Errors
  // carry libzip's text or the reason of that refusal.
  static Result<ZipArchive> open_for_reading(util::UniqueFd fd, uint64_t length);

  // Whether every member's local header agrees with its central directory entry (name, method,
  // CRC and sizes, of which a member followed by a data descriptor may leave any as 0), and that
  // directory with the one libzip lists: a text saying where they part when they do.
  Status check_local_headers() const;

  // A new, empty archive that `finish` writes into `fd` (truncated first).
  static Result<ZipArchive> create(util::UniqueFd fd);

  // Members in central-directory order; a name given twice counts twice.
  uint64_t member_count() const;
  // The first member whose stored name is exactly `name`, byte for byte.
  std::optional<ZipMemberInfo> find(std::string_view name);

  // The whole member, read and checked: exactly `info.size` bytes must come out of it (one
  // more is an error, so an over-inflating member stops there), and libzip's CRC-32 check at
  // its end must pass. Only stored and deflated members are opened. Failures of opening are
  // `std::nullopt` in `open_member`; read failures are StorageError::Io naming `label`.
  class Member;
  std::optional<Member> open_member(const ZipMemberInfo& info);

  // Adds a member of `bytes` compressed with DEFLATE level 6, dated 1980-01-01 00:00:00, a
  // regular Unix file 0644, its name marked UTF-8 when it is not ASCII. The archive keeps the
  // bytes until `finish`, which writes every member. Errors carry libzip's text.
  Status add_member(const std::string& name, std::string bytes);
  // The same over bytes the caller keeps, unchanged, until `finish` returns: nothing is copied.
  Status add_member_view(const std::string& name, std::string_view bytes);
  // The same over the first `length` bytes of `file`, which `finish` reads in small pieces as
  // it writes the member, so no member is ever held in memory.
  Status add_member_file(const std::string& name, util::UniqueFd file, uint64_t length);

  // Writes the archive (members, central directory) and closes the descriptor.
  Status finish();

 private:
  static Result<ZipArchive> open_with_flags(util::UniqueFd fd, uint64_t length, int flags);
  ZipArchive();
  std::unique_ptr<FdZipSource> source_;  // outlives `zip_`, whose callbacks use it
  struct Discard {
    void operator()(zip_t* z) const { zip_discard(z); }
  };
  std::unique_ptr<zip_t, Discard> zip_;
  Status add_source(const std::string& name, zip_source_t* src);
  std::deque<std::string> pending_;                 // member bytes libzip reads when it writes
  std::deque<std::unique_ptr<FdZipSource>> files_;  // member files libzip reads when it writes
  std::vector<std::string> names_;                  // raw member names, filled on first lookup
  bool names_loaded_ = false;
};

class ZipArchive::Member {
 public:
  // Reads the member whole; `label` names it in error texts.
  Result<std::string> read_all(std::string_view label);
  // Reads it with the same checks in pieces of at most `piece` bytes, each handed to `sink`, so
  // that only one piece is held at a time.
  Status read_pieces(std::string_view label, size_t piece,
                     const std::function<void(std::string_view)>& sink);

 private:
  friend class ZipArchive;
  struct Close {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
  };
  Member(zip_file_t* f, uint64_t size) : file_(f), size_(size) {}
  std::unique_ptr<zip_file_t, Close> file_;
  uint64_t size_;
};

}  // namespace ferrylo::storage
