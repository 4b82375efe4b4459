#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

extern char** environ;

// Helpers of the bundle tests: a temporary folder, a hand-written ZIP builder for archives the
// writer would never make, and a parser of the ZIP records the writer does make.
namespace ferrylo::storage::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "ferrylo-bundle-XXXXXX").string();
    EXPECT_NE(::mkdtemp(templ.data()), nullptr);
    path_ = templ;
  }
  ~TempDir() { platform::remove_tree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path write(const std::string& relative, const std::string& bytes) const {
    const fs::path p = path_ / relative;
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(platform::write_file(p, bytes)) << p;
    return p;
  }

 private:
  fs::path path_;
};

inline std::string read_bytes(const fs::path& p) {
  auto bytes = platform::read_file(p);
  EXPECT_TRUE(bytes) << p;
  return bytes ? *bytes : std::string();
}

inline uint32_t crc32_of(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
inline void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v));
  put32(out, static_cast<uint32_t>(v >> 32));
}
inline uint32_t get16(const std::string& s, size_t at) {
  return static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8);
}
inline uint32_t get32(const std::string& s, size_t at) {
  return get16(s, at) | (get16(s, at + 2) << 16);
}

// A DEFLATE stream of stored blocks: valid method-8 data without a compressor.
inline std::string deflate_stored(std::string_view data) {
  std::string out;
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(65535, data.size() - at);
    const bool last = at + n == data.size();
    out += static_cast<char>(last ? 1 : 0);
    put16(out, static_cast<uint32_t>(n));
    put16(out, static_cast<uint32_t>(~n & 0xFFFF));
    out.append(data.substr(at, n));
    at += n;
  } while (at < data.size());
  return out;
}

struct RawMember {
  std::string name;
  std::string data;     // uncompressed content
  uint16_t method = 0;  // 0 stored, 8 deflated (stored blocks), anything else: data as is
  uint16_t flags = 0;
  std::optional<uint32_t> crc = std::nullopt;            // in place of the true CRC-32
  std::optional<uint32_t> recorded_size = std::nullopt;  // in place of the true uncompressed size
  std::optional<std::string> local_name = std::nullopt;  // the local header's, when it differs
  // What the local header records of CRC, compressed and uncompressed size, when it differs (a
  // writer that sets flag 8 may leave them 0 for the data descriptor written after the data).
  std::optional<uint32_t> local_crc = std::nullopt;
  std::optional<uint32_t> local_compressed = std::nullopt;
  std::optional<uint32_t> local_size = std::nullopt;
};

// A ZIP archive of `members` in order, with local headers, central directory and end record.
inline std::string build_zip(const std::vector<RawMember>& members,
                             const std::string& comment = "") {
  std::string out;
  std::string directory;
  for (const RawMember& m : members) {
    const std::string payload = m.method == 8 ? deflate_stored(m.data) : m.data;
    const uint32_t crc = m.crc.value_or(crc32_of(m.data));
    const uint32_t size = m.recorded_size.value_or(static_cast<uint32_t>(m.data.size()));
    const auto offset = static_cast<uint32_t>(out.size());
    const auto header = [&](std::string& h, bool central) {
      put32(h, central ? 0x02014b50 : 0x04034b50);
      if (central) put16(h, 0x0314);
      put16(h, 20);
      put16(h, m.flags);
      put16(h, m.method);
      put16(h, 0);
      put16(h, 0x21);
      const auto compressed = static_cast<uint32_t>(payload.size());
      put32(h, central ? crc : m.local_crc.value_or(crc));
      put32(h, central ? compressed : m.local_compressed.value_or(compressed));
      put32(h, central ? size : m.local_size.value_or(size));
      const std::string& name = central ? m.name : m.local_name.value_or(m.name);
      put16(h, static_cast<uint32_t>(name.size()));
      put16(h, 0);
      if (central) {
        put16(h, 0);
        put16(h, 0);
        put16(h, 0);
        put32(h, 0100644u << 16);
        put32(h, offset);
      }
      h += name;
    };
    header(out, false);
    out += payload;
    if (m.flags & 8) {
      put32(out, 0x08074b50);
      put32(out, crc);
      put32(out, static_cast<uint32_t>(payload.size()));
      put32(out, size);
    }
    header(directory, true);
  }
  const auto cd_offset = static_cast<uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(members.size()));
  put16(out, static_cast<uint32_t>(members.size()));
  put32(out, static_cast<uint32_t>(directory.size()));
  put32(out, cd_offset);
  put16(out, static_cast<uint32_t>(comment.size()));
  out += comment;
  return out;
}

// The fields of one member as its local header and its central directory entry record them.
struct ParsedMember {
  std::string name;
  uint32_t local_offset = 0;
  // local header
  uint32_t local_version_needed = 0, local_flags = 0, local_method = 0, local_time = 0,
           local_date = 0, local_crc = 0, local_compressed = 0, local_size = 0, local_extra = 0;
  // central directory
  uint32_t made_by = 0, flags = 0, method = 0, time = 0, date = 0, crc = 0, compressed = 0,
           size = 0, extra = 0, comment = 0, external = 0;
};

struct ParsedZip {
  std::vector<ParsedMember> members;
  uint32_t comment_length = 0;
  uint32_t directory_offset = 0;
  bool data_after_members = false;  // a gap between the last member's data and the directory
};

// Parses what build_zip and the bundle writer produce (no ZIP64, one disk); fails the test on
// anything it cannot follow.
inline ParsedZip parse_zip(const std::string& z) {
  ParsedZip out;
  EXPECT_GE(z.size(), 22u);
  const size_t eocd = z.size() - 22;
  EXPECT_EQ(get32(z, eocd), 0x06054b50u) << "the archive must end in its end record";
  const uint32_t count = get16(z, eocd + 10);
  out.directory_offset = get32(z, eocd + 16);
  out.comment_length = get16(z, eocd + 20);
  size_t at = out.directory_offset;
  for (uint32_t i = 0; i < count; ++i) {
    ParsedMember m;
    EXPECT_EQ(get32(z, at), 0x02014b50u);
    m.made_by = get16(z, at + 4);
    m.flags = get16(z, at + 8);
    m.method = get16(z, at + 10);
    m.time = get16(z, at + 12);
    m.date = get16(z, at + 14);
    m.crc = get32(z, at + 16);
    m.compressed = get32(z, at + 20);
    m.size = get32(z, at + 24);
    const uint32_t name_len = get16(z, at + 28);
    m.extra = get16(z, at + 30);
    m.comment = get16(z, at + 32);
    m.external = get32(z, at + 38);
    m.local_offset = get32(z, at + 42);
    m.name = z.substr(at + 46, name_len);
    at += 46 + name_len + m.extra + m.comment;

    const size_t l = m.local_offset;
    EXPECT_EQ(get32(z, l), 0x04034b50u);
    m.local_version_needed = get16(z, l + 4);
    m.local_flags = get16(z, l + 6);
    m.local_method = get16(z, l + 8);
    m.local_time = get16(z, l + 10);
    m.local_date = get16(z, l + 12);
    m.local_crc = get32(z, l + 14);
    m.local_compressed = get32(z, l + 18);
    m.local_size = get32(z, l + 22);
    m.local_extra = get16(z, l + 28);
    out.members.push_back(std::move(m));
  }
  EXPECT_EQ(at, eocd) << "the directory must end where the end record starts";
  return out;
}

// Runs a program by its argument vector and gives its exit status (-1 when it cannot run).
inline int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ferrylo::storage::testing
