/*
 * Wraps POSIX file calls so that failures come back as values and descriptors close themselves.
 * Its core is a protocol between running writers and sweeps of leftovers: a writer creates a file,
 * locks it and checks that its name still leads to it, while a sweep takes the same lock without
 * waiting, makes the same check and then removes. write_file_atomic builds on this by filling and
 * flushing such a file before renaming it onto the target. Tree removal works through open
 * directory descriptors, with remove_entries_in and remove_entry_at calling each other for each
 * level.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/compiler_warnings.h"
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
  // closedir also closes the descriptor its stream was made from, so the stream gets a duplicate
  // and dir_fd stays open for the caller. Both share one read position, so a second listing
  // through the same dir_fd would start where this one ended.
  const int list_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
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
    // An entry that vanished since readdir named it fails here and is left out.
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
  // remove_tree starts its children at depth 1, so a directory at depth 256 is not opened. The
  // AT_REMOVEDIR call below then removes it only if it is empty; otherwise it stays, and so do the
  // directories above it.
  if (depth < MAX_REMOVE_DEPTH) {
    // O_NOFOLLOW makes the open fail if a symbolic link has taken the directory's place since it
    // was listed.
    util::UniqueFd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) remove_entries_in(fd.get(), depth + 1);
  }
  ::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

}  // namespace

// Tries the full path first and climbs only on ENOENT. For /a/b/c where only /a exists, the first
// mkdir fails, the recursive call makes /a/b, and the second mkdir makes c.
OsStatus create_dir_all(const fs::path& dir, mode_t mode) {
  // The parent of a relative path with one component is empty, which stands for the current
  // directory, so the recursion ends here with success.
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
  // Checked whatever the error was: the directory may have been there before, or another process
  // may have made it between the two attempts.
  if (is_dir_following_links(dir)) return {};
  return std::unexpected(err);
}

OsResult<util::UniqueFd> create_file_exclusive(const fs::path& path, mode_t mode) {
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(errno);
  return fd;
}

std::string unique_name(std::string_view prefix, std::string_view suffix) {
  std::string name(prefix);
  name += util::new_uuid_v4();
  name += suffix;
  return name;
}

namespace {

// Inode numbers are unique only within one file system, so the device has to match too.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// After the lock is taken: the name still leads to this very file, so no sweep removed it
// in the moment between creating and locking.
bool still_linked(int fd, const fs::path& path) {
  struct stat by_fd {
  }, by_name{};
  return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_name) == 0 &&
         same_file(by_fd, by_name);
}

// Returns 0 or the errno. Without wait, a lock held elsewhere gives EWOULDBLOCK at once; an
// interrupted call is repeated in both modes.
int lock_exclusive(int fd, bool wait) {
  while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

constexpr int OWNED_NAME_TRIES = 8;

}  // namespace

OwnedFileResult<OwnedFile> create_owned_file(const fs::path& dir,
                                             const std::function<std::string()>& new_name,
                                             mode_t mode) {
  int err = EEXIST;
  for (int attempt = 0; attempt < OWNED_NAME_TRIES; ++attempt) {
    fs::path path = dir / new_name();
    util::UniqueFd fd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    // Only a taken name is worth another try with a fresh one; other errors would most likely
    // repeat, so they end the loop.
    if (!fd) {
      err = errno;
      if (err == EEXIST) continue;
      return std::unexpected(OwnedFileError{.err = err, .locking = false});
    }
    // The sweeper unlinks only while it holds the lock, so once we hold it the name is ours.
    if (const int locked = lock_exclusive(fd.get(), true); locked != 0) {
      ::unlink(path.c_str());
      return std::unexpected(OwnedFileError{.err = locked, .locking = true});
    }
    if (still_linked(fd.get(), path)) return OwnedFile{std::move(path), std::move(fd)};
    // A sweep locked the file first and unlinked it. The loop starts over with a new name, and
    // ENOENT is reported only if this was the last try.
    err = ENOENT;
  }
  return std::unexpected(OwnedFileError{.err = err, .locking = false});
}

bool remove_if_unowned(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  // O_NONBLOCK keeps the open from hanging on special files such as a device waiting for its line.
  const int flags = S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDWR | O_NONBLOCK;
  util::UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  // The lock is not waited for: one that is held means that the owner is still at work.
  if (!fd || lock_exclusive(fd.get(), false) != 0) return false;
  if (!still_linked(fd.get(), path)) return false;
  // Removed while the lock is held, so an owner that locks after us sees its name gone.
  if (S_ISDIR(st.st_mode)) {
    remove_tree(path);
  } else {
    ::unlink(path.c_str());
  }
  return true;
}

// The returned descriptor carries the lock, so the caller must keep it open until it has finished
// with the file; closing it lets another sweep in.
std::optional<util::UniqueFd> open_if_unowned(const fs::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // The type is read from the open descriptor, so it belongs to the file that gets locked,
  // whatever happens to the name meanwhile.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (lock_exclusive(fd.get(), false) != 0 || !still_linked(fd.get(), path)) return std::nullopt;
  return fd;
}

bool remove_if_unowned(const fs::path& lock, const fs::path& tree) {
  util::UniqueFd fd(::open(lock.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (lock_exclusive(fd.get(), false) != 0 || !still_linked(fd.get(), lock)) return false;
  // The owner removes its tree before its lock file, so a lock file whose lock is free guards
  // nothing that is still in use.
  remove_tree(tree);
  ::unlink(lock.c_str());
  return true;
}

OsStatus write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The target is truncated first and filled in place, so a reader or a crash can meet it half
// written. Use write_file_atomic where that matters.
OsStatus write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(errno);
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  // Some file systems report a failed write only at close, so its result counts as well.
  if (fd.close_checked() != 0) return std::unexpected(errno);
  return {};
}

// On success the file is returned still open and locked, which keeps sweeps off it until the
// caller has renamed or removed it.
OwnedFileResult<OwnedFile> write_temporary_file(const fs::path& dir, std::string_view name,
                                                std::string_view bytes, mode_t mode) {
  FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
  const std::string prefix = "." + std::string(name) + ".";
  FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_END
  auto temp = create_owned_file(
      dir, [&] { return unique_name(prefix, ".tmp"); }, mode);
  if (!temp) return std::unexpected(temp.error());
  // The errno arrives as an argument, so it is read before unlink can overwrite it.
  auto fail = [&](int err) -> OwnedFileResult<OwnedFile> {
    ::unlink(temp->path.c_str());
    return std::unexpected(OwnedFileError{.err = err, .locking = false});
  };
  if (auto written = write_all(temp->fd.get(), bytes); !written) return fail(written.error());
  // The bytes must reach the disk before a caller renames the file; otherwise a crash could leave
  // the new name on incomplete content.
  if (::fsync(temp->fd.get()) != 0) return fail(errno);
  return temp;
}

// The rename itself is not flushed here; a caller that needs it to survive a power cut follows
// with sync_directory.
OwnedFileResult<void> write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode,
                                        const fs::path& temp_dir) {
  auto temp = write_temporary_file(temp_dir.empty() ? target.parent_path() : temp_dir,
                                   target.filename().string(), bytes, mode);
  if (!temp) return std::unexpected(temp.error());
  // Renamed while still open and locked, so no sweep can take it first.
  if (::rename(temp->path.c_str(), target.c_str()) != 0) {
    // Saved first, because unlink may set errno itself.
    const int err = errno;
    ::unlink(temp->path.c_str());
    return std::unexpected(OwnedFileError{.err = err, .locking = false});
  }
  if (temp->fd.close_checked() != 0) {
    return std::unexpected(OwnedFileError{.err = errno, .locking = false});
  }
  return {};
}

bool is_temporary_name(std::string_view name) {
  // "." + name + "." + 36-character uuid + ".tmp"
  constexpr size_t TAIL = 1 + 36 + 4;
  // TAIL is 41, so a name needs at least 43 characters, one of them from the target's name. In
  // ".a.<uuid>.tmp" the length is 43 and index 43 - 41 = 2 is the dot before the uuid. The 36
  // characters between the dots are not examined.
  return name.size() > 1 + TAIL && name.front() == '.' && name.ends_with(".tmp") &&
         name[name.size() - TAIL] == '.';
}

OsStatus sync_file(const fs::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return std::unexpected(errno);
  return {};
}

OsStatus sync_directory(const fs::path& dir) {
  util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  // Some file systems cannot flush a folder (EINVAL); theirs is then as durable as it gets.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return std::unexpected(errno);
  return {};
}

OsResult<std::string> read_file(const fs::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string out;
  struct stat st {};
  // The size only saves reallocations. The loop reads until end of file, since a file can grow
  // meanwhile, and those under /proc often report size 0.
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

OsResult<std::vector<std::string>> list_dir_names(const fs::path& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return std::unexpected(errno);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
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
    // Failures below are not reported; whatever stays behind makes the final rmdir fail, and the
    // directory is kept.
    if (fd) remove_entries_in(fd.get(), 1);
  }
  ::rmdir(path.c_str());
}

// Builds the path component by component, dropping empty ones and ".": "a/./b//c" gives
// base/a/b/c, while "./" names nothing and gives none.
std::optional<fs::path> join_inside(const fs::path& base, std::string_view relative) {
  if (relative.empty() || relative.front() == '/' ||
      relative.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  fs::path out = base;
  bool named_any = false;
  size_t start = 0;
  // The bound includes the size itself, so a trailing slash yields one last empty component, which
  // is skipped: "a/" gives "a", then "", and then start is 3 and the loop ends.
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
