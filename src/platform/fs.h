#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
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

OsStatus write_all(int fd, std::string_view bytes);

// Creates or truncates `path` and writes `bytes` to it.
OsStatus write_file(const std::filesystem::path& path, std::string_view bytes,
                    mode_t mode = PRIVATE_FILE_MODE);

// Writes `bytes` to a new file beside `target`, flushes it to disk and renames it onto `target`,
// so `target` never holds a part of the bytes, even after a crash. The temporary file is removed
// when a step fails.
OsStatus write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                           mode_t mode = PRIVATE_FILE_MODE);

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
