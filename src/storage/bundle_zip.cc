#include "storage/bundle_zip.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ferrylo::storage {

// The state behind libzip's callbacks: the descriptor and the positions of reading and writing.
struct FdZipSource {
  util::UniqueFd fd;
  uint64_t length = 0;  // readable bytes; grows while writing
  uint64_t read_pos = 0;
  uint64_t write_pos = 0;
  bool writable = false;
  zip_error_t error;

  FdZipSource() { zip_error_init(&error); }
  ~FdZipSource() { zip_error_fini(&error); }
  FdZipSource(const FdZipSource&) = delete;
  FdZipSource& operator=(const FdZipSource&) = delete;
};

namespace {

constexpr uint16_t DEFLATE_LEVEL = 6;
constexpr uint16_t DOS_DATE_1980_01_01 = (0 << 9) | (1 << 5) | 1;
constexpr uint16_t DOS_TIME_MIDNIGHT = 0;
constexpr uint32_t UNIX_REGULAR_0644 = 0100644u << 16;

// libzip looks for the end record in this much of the file's end and builds a directory from
// every candidate it finds there.
constexpr uint64_t TAIL_SCAN_BYTES = 65535 + 22 + 20;
// A real archive has one end record; a few may hide in stored data of an inner zip.
constexpr size_t MAX_END_RECORDS = 16;
// The smallest central directory entry.
constexpr uint64_t MIN_DIRECTORY_ENTRY_BYTES = 46;

uint64_t le(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Reads exactly `len` bytes at `offset`, or fewer at the end of the file.
Result<size_t> pread_full(int fd, void* buf, size_t len, uint64_t offset) {
  size_t done = 0;
  while (done < len) {
    const ssize_t r =
        ::pread(fd, static_cast<char*>(buf) + done, len - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return util::fail_errno(errno);
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

std::string error_text(zip_error_t* e) {
  return zip_error_strerror(e);
}

std::string code_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

zip_int64_t fail_source(FdZipSource* s, int zip_code, int sys) {
  zip_error_set(&s->error, zip_code, sys);
  return -1;
}

zip_int64_t source_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FdZipSource*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->read_pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      if (s->read_pos >= s->length) return 0;
      const uint64_t want = std::min<uint64_t>(len, s->length - s->read_pos);
      auto got = pread_full(s->fd.get(), data, want, s->read_pos);
      if (!got) return fail_source(s, ZIP_ER_READ, EIO);
      s->read_pos += *got;
      return static_cast<zip_int64_t>(*got);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) return fail_source(s, ZIP_ER_INVAL, 0);
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->length;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t pos =
          zip_source_seek_compute_offset(s->read_pos, s->length, data, len, &s->error);
      if (pos < 0) return -1;
      s->read_pos = static_cast<uint64_t>(pos);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(s->read_pos);
    case ZIP_SOURCE_SUPPORTS:
      if (!s->writable) {
        return ZIP_SOURCE_SUPPORTS_SEEKABLE |
               ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ACCEPT_EMPTY);
      }
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    case ZIP_SOURCE_ACCEPT_EMPTY:
      return 0;  // an empty file is no archive
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
      // The file is the caller's: it is emptied, never unlinked or replaced.
      if (::ftruncate(s->fd.get(), 0) != 0) return fail_source(s, ZIP_ER_WRITE, errno);
      s->length = 0;
      s->write_pos = 0;
      return 0;
    case ZIP_SOURCE_WRITE: {
      size_t done = 0;
      while (done < len) {
        const ssize_t r = ::pwrite(s->fd.get(), static_cast<const char*>(data) + done, len - done,
                                   static_cast<off_t>(s->write_pos + done));
        if (r < 0) {
          if (errno == EINTR) continue;
          return fail_source(s, ZIP_ER_WRITE, errno);
        }
        done += static_cast<size_t>(r);
      }
      s->write_pos += done;
      s->length = std::max(s->length, s->write_pos);
      return static_cast<zip_int64_t>(done);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      const zip_int64_t pos =
          zip_source_seek_compute_offset(s->write_pos, s->length, data, len, &s->error);
      if (pos < 0) return -1;
      s->write_pos = static_cast<uint64_t>(pos);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(s->write_pos);
    case ZIP_SOURCE_COMMIT_WRITE:
      return 0;
    default:
      return fail_source(s, ZIP_ER_OPNOTSUPP, 0);
  }
}

// Refuses, before libzip reads any directory, what would make it allocate or work without
// bound: a ZIP64 end record claiming more members than the file has room for, and a tail full
// of end records (libzip builds a directory for each).
Status check_tail(int fd, uint64_t length) {
  const uint64_t tail_len = std::min(length, TAIL_SCAN_BYTES);
  const uint64_t tail_start = length - tail_len;
  std::string tail(tail_len, '\0');
  TRY_ASSIGN(size_t got, pread_full(fd, tail.data(), tail.size(), tail_start));
  if (got != tail.size()) return util::fail_message("the archive ended while it was read");
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());

  size_t records = 0;
  for (uint64_t p = 0; p + 4 <= tail_len; ++p) {
    if (std::memcmp(t + p, "PK\5\6", 4) != 0) continue;
    if (++records > MAX_END_RECORDS) {
      return util::fail_message("the archive ends in too many end-of-directory records");
    }
    const uint64_t at = tail_start + p;
    if (at < 20) continue;
    unsigned char locator[20];
    TRY_ASSIGN(size_t n, pread_full(fd, locator, sizeof locator, at - 20));
    if (n != sizeof locator || std::memcmp(locator, "PK\6\7", 4) != 0) continue;
    const uint64_t record_at = le(locator + 8, 8);
    unsigned char record[56];
    if (record_at > length || length - record_at < sizeof record) continue;
    TRY_ASSIGN(size_t m, pread_full(fd, record, sizeof record, record_at));
    if (m != sizeof record || std::memcmp(record, "PK\6\6", 4) != 0) continue;
    const uint64_t on_disk = le(record + 24, 8);
    const uint64_t total = le(record + 32, 8);
    if (std::max(on_disk, total) > length / MIN_DIRECTORY_ENTRY_BYTES) {
      return util::fail_message("the archive claims more members than it can hold");
    }
  }
  return {};
}

constexpr uint16_t DATA_DESCRIPTOR_FLAG = 1u << 3;
constexpr uint32_t MAX32 = 0xFFFFFFFF;
constexpr uint16_t ZIP64_EXTRA = 0x0001;

// One member's header, local or central, as far as the comparison needs it: the sizes and the
// offset with their ZIP64 values where the header defers to them.
struct ZipHeader {
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t size = 0;
  uint64_t local_offset = 0;  // central only
  std::string name;
  uint64_t next = 0;  // where the next central entry starts
};

std::unexpected<StorageError> truncated() {
  return util::fail_message("a header runs past the end of the archive");
}

// Reads `len` bytes at `at` of an archive of `length` bytes; all of them or an error.
Result<std::string> read_exactly(int fd, uint64_t length, uint64_t at, size_t len) {
  if (at > length || length - at < len) return truncated();
  std::string bytes(len, '\0');
  TRY_ASSIGN(const size_t got, pread_full(fd, bytes.data(), len, at));
  if (got != len) return truncated();
  return bytes;
}

// Takes a header's 32-bit values of MAX32 from its ZIP64 extra field, in the order the format
// lists them; a value the field lacks stays as it was.
void apply_zip64_extra(std::string_view extra, std::initializer_list<uint64_t*> fields) {
  const auto* e = reinterpret_cast<const unsigned char*>(extra.data());
  for (size_t p = 0; p + 4 <= extra.size();) {
    const auto id = static_cast<uint16_t>(le(e + p, 2));
    const auto len = static_cast<size_t>(le(e + p + 2, 2));
    if (len > extra.size() - p - 4) return;
    if (id == ZIP64_EXTRA) {
      size_t q = p + 4;
      for (uint64_t* field : fields) {
        if (*field != MAX32) continue;
        if (q + 8 > p + 4 + len) return;
        *field = le(e + q, 8);
        q += 8;
      }
      return;
    }
    p += 4 + len;
  }
}

Result<ZipHeader> read_header(int fd, uint64_t length, uint64_t at, bool central) {
  const size_t fixed = central ? 46 : 30;
  TRY_ASSIGN(const std::string head, read_exactly(fd, length, at, fixed));
  const auto* h = reinterpret_cast<const unsigned char*>(head.data());
  if (std::memcmp(h, central ? "PK\1\2" : "PK\3\4", 4) != 0) {
    return util::fail_message("a header is missing its signature");
  }
  // The central entry has "version made by" before the fields it shares with the local one.
  const unsigned char* f = central ? h + 2 : h;
  ZipHeader out;
  out.flags = static_cast<uint16_t>(le(f + 6, 2));
  out.method = static_cast<uint16_t>(le(f + 8, 2));
  out.crc = static_cast<uint32_t>(le(f + 14, 4));
  out.compressed = le(f + 18, 4);
  out.size = le(f + 22, 4);
  const auto name_len = static_cast<size_t>(le(f + 26, 2));
  const auto extra_len = static_cast<size_t>(le(f + 28, 2));
  const size_t comment_len = central ? static_cast<size_t>(le(h + 32, 2)) : 0;
  if (central) out.local_offset = le(h + 42, 4);
  TRY_ASSIGN(const std::string rest, read_exactly(fd, length, at + fixed, name_len + extra_len));
  out.name = rest.substr(0, name_len);
  const std::string_view extra = std::string_view(rest).substr(name_len);
  if (central) {
    apply_zip64_extra(extra, {&out.size, &out.compressed, &out.local_offset});
  } else {
    apply_zip64_extra(extra, {&out.size, &out.compressed});
  }
  out.next = at + fixed + name_len + extra_len + comment_len;
  return out;
}

// Where the central directory starts, from the last end record in the file (and its ZIP64
// record where the end record defers to one).
Result<uint64_t> central_directory_offset(int fd, uint64_t length) {
  const uint64_t tail_len = std::min(length, TAIL_SCAN_BYTES);
  TRY_ASSIGN(const std::string tail, read_exactly(fd, length, length - tail_len, tail_len));
  // The last record whose comment ends the file, else the last one (libzip allows bytes after).
  constexpr std::string_view MAGIC("PK\5\6", 4);
  size_t end = std::string::npos;
  for (size_t p = tail.rfind(MAGIC); p != std::string::npos;
       p = p ? tail.rfind(MAGIC, p - 1) : std::string::npos) {
    if (tail.size() - p < 22) continue;
    if (end == std::string::npos) end = p;
    const auto* c = reinterpret_cast<const unsigned char*>(tail.data() + p + 20);
    if (p + 22 + le(c, 2) == tail.size()) {
      end = p;
      break;
    }
  }
  if (end == std::string::npos) return util::fail_message("the archive has no end record");
  const auto* e = reinterpret_cast<const unsigned char*>(tail.data() + end);
  const uint64_t offset = le(e + 16, 4);
  if (offset != MAX32) return offset;
  const uint64_t end_at = length - tail_len + end;
  if (end_at < 20) return util::fail_message("the archive lacks its ZIP64 end record");
  TRY_ASSIGN(const std::string locator, read_exactly(fd, length, end_at - 20, 20));
  const auto* l = reinterpret_cast<const unsigned char*>(locator.data());
  if (std::memcmp(l, "PK\6\7", 4) != 0) {
    return util::fail_message("the archive lacks its ZIP64 end record");
  }
  TRY_ASSIGN(const std::string record, read_exactly(fd, length, le(l + 8, 8), 56));
  const auto* r = reinterpret_cast<const unsigned char*>(record.data());
  if (std::memcmp(r, "PK\6\6", 4) != 0) {
    return util::fail_message("the archive lacks its ZIP64 end record");
  }
  return le(r + 48, 8);
}

}  // namespace

ZipArchive::ZipArchive() : source_(std::make_unique<FdZipSource>()) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&& o) noexcept {
  if (this != &o) {
    zip_.reset();  // while the source its callbacks use still lives
    source_ = std::move(o.source_);
    zip_ = std::move(o.zip_);
    pending_ = std::move(o.pending_);
    files_ = std::move(o.files_);
    names_ = std::move(o.names_);
    names_loaded_ = o.names_loaded_;
  }
  return *this;
}
ZipArchive::~ZipArchive() {
  zip_.reset();  // before the source its callbacks use
}

Result<ZipArchive> ZipArchive::open_for_reading(util::UniqueFd fd, uint64_t length) {
  return open_with_flags(std::move(fd), length, ZIP_RDONLY);
}

Status ZipArchive::check_local_headers() const {
  const int fd = source_->fd.get();
  const uint64_t length = source_->length;
  const auto mismatch = [](std::string_view what) {
    return util::fail_message(fmt::format("local headers do not match the directory: {}", what));
  };
  TRY_ASSIGN(const uint64_t directory_at, central_directory_offset(fd, length));
  const uint64_t count = member_count();
  uint64_t at = directory_at;
  for (uint64_t i = 0; i < count; ++i) {
    TRY_ASSIGN(const ZipHeader central, read_header(fd, length, at, true));
    at = central.next;
    // The directory read here must be the one libzip lists, member by member.
    zip_stat_t st;
    zip_stat_init(&st);
    const char* name = zip_get_name(zip_.get(), i, ZIP_FL_ENC_RAW);
    constexpr uint64_t NEEDED =
        ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
    if (name == nullptr || zip_stat_index(zip_.get(), i, ZIP_FL_ENC_RAW, &st) != 0 ||
        (st.valid & NEEDED) != NEEDED || central.name != name || central.method != st.comp_method ||
        central.crc != st.crc || central.compressed != st.comp_size || central.size != st.size) {
      return mismatch("another directory than libzip's");
    }
    TRY_ASSIGN(const ZipHeader local, read_header(fd, length, central.local_offset, false));
    if (local.name != central.name || local.method != central.method) {
      return mismatch(fmt::format("member {}", i));
    }
    // A writer that cannot seek (`zip - ... | cat`) leaves what it did not know yet as 0 for the
    // data descriptor after the member, and the directory says it; anything it did write must
    // agree.
    const bool deferred = (local.flags & DATA_DESCRIPTOR_FLAG) != 0;
    const auto agrees = [&](uint64_t recorded, uint64_t in_directory) {
      return recorded == in_directory || (deferred && recorded == 0);
    };
    if (!agrees(local.crc, central.crc) || !agrees(local.compressed, central.compressed) ||
        !agrees(local.size, central.size)) {
      return mismatch(fmt::format("member {}", i));
    }
  }
  return {};
}

Result<ZipArchive> ZipArchive::open_with_flags(util::UniqueFd fd, uint64_t length, int flags) {
  TRY_STATUS(check_tail(fd.get(), length));
  ZipArchive a;
  a.source_->fd = std::move(fd);
  a.source_->length = length;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_function_create(source_callback, a.source_.get(), &error);
  if (src == nullptr) {
    std::string text = error_text(&error);
    zip_error_fini(&error);
    return util::fail_message(std::move(text));
  }
  zip_t* z = zip_open_from_source(src, flags, &error);
  if (z == nullptr) {
    zip_source_free(src);
    std::string text = error_text(&error);
    zip_error_fini(&error);
    return util::fail_message(std::move(text));
  }
  zip_error_fini(&error);
  a.zip_.reset(z);
  return a;
}

Result<ZipArchive> ZipArchive::create(util::UniqueFd fd) {
  ZipArchive a;
  a.source_->fd = std::move(fd);
  a.source_->writable = true;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_function_create(source_callback, a.source_.get(), &error);
  zip_t* z = src ? zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &error) : nullptr;
  if (z == nullptr) {
    if (src) zip_source_free(src);
    std::string text = error_text(&error);
    zip_error_fini(&error);
    return util::fail_message(std::move(text));
  }
  zip_error_fini(&error);
  a.zip_.reset(z);
  return a;
}

uint64_t ZipArchive::member_count() const {
  const zip_int64_t n = zip_get_num_entries(zip_.get(), 0);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

std::optional<ZipMemberInfo> ZipArchive::find(std::string_view name) {
  // libzip's own lookup goes through names it has re-encoded; ours compares the stored bytes.
  if (!names_loaded_) {
    const uint64_t n = member_count();
    names_.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      const char* raw = zip_get_name(zip_.get(), i, ZIP_FL_ENC_RAW);
      names_.emplace_back(raw ? raw : "");
    }
    names_loaded_ = true;
  }
  for (uint64_t i = 0; i < names_.size(); ++i) {
    if (names_[i] != name) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_.get(), i, ZIP_FL_ENC_RAW, &st) != 0) return std::nullopt;
    const uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    if ((st.valid & needed) != needed) return std::nullopt;
    return ZipMemberInfo{i, st.size, st.comp_method, st.encryption_method != ZIP_EM_NONE};
  }
  return std::nullopt;
}

std::optional<ZipArchive::Member> ZipArchive::open_member(const ZipMemberInfo& info) {
  // libzip here also inflates bzip2, xz and zstd; a bundle member is stored or deflated only.
  if (info.encrypted) return std::nullopt;
  if (info.method != ZIP_CM_STORE && info.method != ZIP_CM_DEFLATE) return std::nullopt;
  zip_file_t* f = zip_fopen_index(zip_.get(), info.index, 0);
  if (f == nullptr) return std::nullopt;
  return Member(f, info.size);
}

Status ZipArchive::Member::read_pieces(std::string_view label, size_t piece,
                                       const std::function<void(std::string_view)>& sink) {
  const auto failed = [&](std::string_view cause) {
    return util::fail(StorageError::io(fmt::format("Unable to read '{}': {}", label, cause)));
  };
  std::string buffer(static_cast<size_t>(std::min<uint64_t>(piece, size_)), '\0');
  uint64_t done = 0;
  while (done < size_) {
    const uint64_t want = std::min<uint64_t>(buffer.size(), size_ - done);
    const zip_int64_t r = zip_fread(file_.get(), buffer.data(), want);
    if (r < 0) return failed(zip_file_strerror(file_.get()));
    if (r == 0) return failed("its data ends before its recorded size");
    sink(std::string_view(buffer.data(), static_cast<size_t>(r)));
    done += static_cast<uint64_t>(r);
  }
  // One more read: data beyond the recorded size is refused, and reaching the end is where
  // libzip compares the CRC-32.
  char extra;
  const zip_int64_t r = zip_fread(file_.get(), &extra, 1);
  if (r > 0) return failed("its data runs past its recorded size");
  if (r < 0) return failed(zip_file_strerror(file_.get()));
  const int closed = zip_fclose(file_.release());
  if (closed != 0) return failed(code_text(closed));
  return {};
}

Result<std::string> ZipArchive::Member::read_all(std::string_view label) {
  // The recorded size is the archive's word, not yet checked: memory grows with the bytes that
  // really inflate, so a tiny archive that claims a large member costs no large buffer.
  constexpr size_t READ_PIECE = 1u << 20;
  std::string bytes;
  TRY_STATUS(read_pieces(label, READ_PIECE, [&](std::string_view piece) { bytes.append(piece); }));
  return bytes;
}

Status ZipArchive::add_member(const std::string& name, std::string bytes) {
  pending_.push_back(std::move(bytes));
  return add_member_view(name, pending_.back());
}

Status ZipArchive::add_member_view(const std::string& name, std::string_view bytes) {
  zip_source_t* src = zip_source_buffer(zip_.get(), bytes.data(), bytes.size(), 0);
  if (src == nullptr) return util::fail_message(zip_strerror(zip_.get()));
  return add_source(name, src);
}

Status ZipArchive::add_member_file(const std::string& name, util::UniqueFd file, uint64_t length) {
  auto source = std::make_unique<FdZipSource>();
  source->fd = std::move(file);
  source->length = length;
  zip_source_t* src = zip_source_function(zip_.get(), source_callback, source.get());
  if (src == nullptr) return util::fail_message(zip_strerror(zip_.get()));
  files_.push_back(std::move(source));
  return add_source(name, src);
}

Status ZipArchive::add_source(const std::string& name, zip_source_t* src) {
  zip_t* z = zip_.get();
  const zip_int64_t index = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(src);
    return util::fail_message(zip_strerror(z));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(z, i, ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0 ||
      zip_file_set_dostime(z, i, DOS_TIME_MIDNIGHT, DOS_DATE_1980_01_01, 0) != 0 ||
      zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, UNIX_REGULAR_0644) != 0) {
    return util::fail_message(zip_strerror(z));
  }
  return {};
}

Status ZipArchive::finish() {
  if (zip_close(zip_.get()) != 0) {
    std::string text = zip_strerror(zip_.get());
    zip_.reset();
    return util::fail_message(std::move(text));
  }
  zip_.release();  // zip_close freed it
  pending_.clear();
  files_.clear();
  if (source_->fd.close_checked() != 0) return util::fail_errno(errno);
  return {};
}

}  // namespace ferrylo::storage
