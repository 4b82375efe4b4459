#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/random.h"
#include "util/utf8.h"

namespace ferrylo::platform {
namespace {

namespace fs = std::filesystem;

bool is_dir_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Deeper trees than this are left in place rather than risking the stack and the descriptors.
constexpr int MAX_REMOVE_DEPTH = 256;

void remove_entry_at(int parent_fd, const DirEntry& entry, int depth);

// Entries are collected before the caller acts on them, so that removing some cannot disturb
// the listing.
OsResult<std::vector<DirEntry>> list_dir_at(int dir_fd) {
  const int list_fd = ::dup(dir_fd);
  if (list_fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(list_fd);
    return std::unexpected(err);
  }
  std::vector<DirEntry> entries;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e{std::string(name), {}};
    if (::fstatat(dir_fd, entry->d_name, &e.st, AT_SYMLINK_NOFOLLOW) == 0) {
      entries.push_back(std::move(e));
    }
  }
  ::closedir(dir);
  return entries;
}

void remove_entries_in(int dir_fd, int depth) {
  auto entries = list_dir_at(dir_fd);
  if (!entries) return;
  for (const auto& e : *entries) remove_entry_at(dir_fd, e, depth);
}

void remove_entry_at(int parent_fd, const DirEntry& entry, int depth) {
  const char* name = entry.name.c_str();
  if (!S_ISDIR(entry.st.st_mode)) {
    ::unlinkat(parent_fd, name, 0);
    return;
  }
  if (depth < MAX_REMOVE_DEPTH) {
    util::UniqueFd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) remove_entries_in(fd.get(), depth + 1);
  }
  ::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

}  // namespace

OsStatus create_dir_all(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    const fs::path parent = dir.parent_path();
    if (parent != dir) {
      // A non-directory parent shows up as ENOTDIR on the retry below.
      auto made = create_dir_all(parent, mode);
      if (!made && made.error() != EEXIST) return made;
    }
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    err = errno;
  }
  if (is_dir_following_links(dir)) return {};
  return std::unexpected(err);
}

OsResult<util::UniqueFd> create_file_exclusive(const fs::path& path, mode_t mode) {
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(errno);
  return fd;
}

OsStatus write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

OsStatus write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(errno);
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (fd.close_checked() != 0) return std::unexpected(errno);
  return {};
}

OsStatus write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
  fs::path temp = target;
  temp.replace_filename("." + target.filename().string() + "." + util::new_uuid_v4() + ".tmp");
  auto fd = create_file_exclusive(temp, mode);
  if (!fd) return std::unexpected(fd.error());
  auto fail = [&](int err) -> OsStatus {
    ::unlink(temp.c_str());
    return std::unexpected(err);
  };
  if (auto written = write_all(fd->get(), bytes); !written) return fail(written.error());
  if (::fsync(fd->get()) != 0) return fail(errno);
  if (fd->close_checked() != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

OsResult<std::string> read_file(const fs::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

OsResult<std::vector<DirEntry>> list_dir(const fs::path& dir) {
  util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return list_dir_at(fd.get());
}

void remove_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) remove_entries_in(fd.get(), 1);
  }
  ::rmdir(path.c_str());
}

std::optional<fs::path> join_inside(const fs::path& base, std::string_view relative) {
  if (relative.empty() || relative.front() == '/' ||
      relative.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  fs::path out = base;
  bool named_any = false;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      out /= std::string(part);
      named_any = true;
    }
    start = end + 1;
  }
  if (!named_any) return std::nullopt;
  return out;
}

std::string path_display(const fs::path& path) {
  return util::utf8_lossy(path.native());
}

}  // namespace ferrylo::platform
