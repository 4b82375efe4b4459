#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.h"

// Small file helpers over the POSIX calls, for the store and everything that writes under it.
namespace ferrylo::platform {

// A result whose failure is the errno of the call that failed.
template <class T>
using OsResult = std::expected<T, int>;
using OsStatus = OsResult<void>;

// The store holds the pair token, so what it creates is private to the user.
inline constexpr mode_t PRIVATE_DIR_MODE = 0700;
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;

// Creates `dir` and every missing parent with `mode`. An existing directory (or a link to one)
// is success. Something else standing at `dir` gives EEXIST, so a caller can tell "already
// exists" apart; one standing where a parent should be gives ENOTDIR.
OsStatus create_dir_all(const std::filesystem::path& dir, mode_t mode = PRIVATE_DIR_MODE);

// Creates a new file open for writing; EEXIST when the name is taken (a dangling link included).
OsResult<util::UniqueFd> create_file_exclusive(const std::filesystem::path& path,
                                               mode_t mode = PRIVATE_FILE_MODE);

// A file of this program's own, created under a name no other file has, and held under an
// advisory lock (flock) for as long as its descriptor is open. A sweep of leftovers removes
// only files whose lock nobody holds, that is those of runs that were killed.
struct OwnedFile {
  std::filesystem::path path;
  util::UniqueFd fd;  // open for reading and writing
};

// Why an owned file could not be made or written: the errno of the step that failed, and
// whether that step was taking its lock, which some file systems refuse (ENOLCK without a lock
// manager) where they create and write files without fault.
struct OwnedFileError {
  int err = 0;
  bool locking = false;

  bool operator==(const OwnedFileError&) const = default;
};
template <class T>
using OwnedFileResult = std::expected<T, OwnedFileError>;

// Creates `dir` / `name_for(n)` exclusively for n = 0, 1, ... until a name is free (at most a
// few tries, each name meant to hold something random), locks it and makes sure a sweep did
// not remove it between the two steps.
OwnedFileResult<OwnedFile> create_owned_file(const std::filesystem::path& dir,
                                             const std::function<std::string()>& new_name,
                                             mode_t mode = PRIVATE_FILE_MODE);

// Removes the file or directory tree at `path` when no process holds its lock: the leftover of
// a killed run. Symbolic links are never followed. True when it was removed. A file is opened
// for writing to be locked, as file systems that need write access for an exclusive lock (NFS)
// want; a directory cannot be, so such file systems leave a directory in place.
bool remove_if_unowned(const std::filesystem::path& path);

// The regular file at `path`, opened and locked, when no process holds its lock: the leftover of
// a killed run, for a caller that reads it before removing it (under the lock it now holds).
std::optional<util::UniqueFd> open_if_unowned(const std::filesystem::path& path);

// The same for a tree guarded by a lock file of its own: when no process holds the lock of the
// regular file `lock`, removes `tree` (if it exists), then `lock`.
bool remove_if_unowned(const std::filesystem::path& lock, const std::filesystem::path& tree);

// "<prefix><new uuid><suffix>", the name pattern of temporary files.
std::string unique_name(std::string_view prefix, std::string_view suffix);

OsStatus write_all(int fd, std::string_view bytes);

// Creates or truncates `path` and writes `bytes` to it.
OsStatus write_file(const std::filesystem::path& path, std::string_view bytes,
                    mode_t mode = PRIVATE_FILE_MODE);

// Writes `bytes` to a new owned file beside `target` (".<name>.<uuid>.tmp"), flushes it to disk
// and renames it onto `target`, so `target` never holds a part of the bytes, even after a crash.
// The temporary file is removed when a step fails; `is_temporary_name` tells it from others.
// With `temp_dir` (on the same file system) the temporary file lies there instead, so that
// finding a killed run's leftovers never means listing a folder of many files.
OwnedFileResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                        mode_t mode = PRIVATE_FILE_MODE,
                                        const std::filesystem::path& temp_dir = {});

// The first half of write_file_atomic: `bytes` in a new owned temporary file in `dir`, named
// for `name` and flushed to disk. Removed again when a step fails.
OwnedFileResult<OwnedFile> write_temporary_file(const std::filesystem::path& dir,
                                                std::string_view name, std::string_view bytes,
                                                mode_t mode = PRIVATE_FILE_MODE);

// Whether a name is one that write_file_atomic gives its temporary files.
bool is_temporary_name(std::string_view name);

// Flushes the file's data to disk. EINVAL (a file system that cannot) counts as success.
OsStatus sync_file(const std::filesystem::path& path);
// Flushes a folder's entries, so that a name just moved into it survives a power cut (some file
// systems log only the file that was synced, not the folder that names it).
OsStatus sync_directory(const std::filesystem::path& dir);

// The whole content of a file.
OsResult<std::string> read_file(const std::filesystem::path& path);

// One entry of a directory, examined without following a symbolic link.
struct DirEntry {
  std::string name;
  struct stat st;
};

// The entries directly inside `dir` ("." and ".." left out); an entry that cannot be examined
// is skipped.
OsResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir);

// The names directly inside `dir` ("." and ".." left out), none of them examined.
OsResult<std::vector<std::string>> list_dir_names(const std::filesystem::path& dir);

// Removes `path` and, for a directory, everything below it, going on past every failure.
// Symbolic links are removed, never followed.
void remove_tree(const std::filesystem::path& path);

// `base` joined with a '/'-separated relative reference that cannot leave it: none for an
// empty or absolute reference, one holding NUL or a ".." component, or one naming `base` itself.
std::optional<std::filesystem::path> join_inside(const std::filesystem::path& base,
                                                 std::string_view relative);

// A path as UTF-8 text for messages and views, invalid bytes shown as U+FFFD.
std::string path_display(const std::filesystem::path& path);

}  // namespace ferrylo::platform
