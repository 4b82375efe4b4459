#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "storage/connection.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/time.h"

namespace ferrylo::storage {

inline constexpr std::string_view DATABASE_FILE_NAME = "ferrylo.sqlite3";
inline constexpr std::string_view WRITE_LOCK_FILE_NAME = "ferrylo.lock";

// The store's write lock, held by every writer of items and their files for its whole
// operation: a mutex orders the threads of this process, and an advisory lock on
// "ferrylo.lock" in the root orders every process that opened the same store (two commands, a
// command and the dashboard), so a reference count and an unlink, or a blob's reuse and its
// row, never interleave. Lockable, for std::unique_lock.
class StoreWriteLock {
 public:
  void lock();
  bool try_lock();
  void unlock();

  // The open lock file; without one the lock orders this process only.
  void attach(util::UniqueFd file) { file_ = std::move(file); }

 private:
  std::mutex mutex_;
  util::UniqueFd file_;
};

// The open store, shared by every command and the dashboard; never changed after opening.
struct Storage {
  std::filesystem::path root;  // every content_ref is relative to it
  std::filesystem::path blobs_dir;
  std::filesystem::path staging_dir;
  // Two references to the one connection: the sync-log append is handed `log_db`, every other
  // statement `db`.
  std::shared_ptr<Connection> db;
  std::shared_ptr<Connection> log_db;
  // So that a row, its sync-log entry and its file change together.
  mutable StoreWriteLock write_lock;
};

// Opens (creating what is missing) the store of `profile` under the user's data folder:
// directories, database, schema and column migrations, the pairing record, then the sweep of
// stale staging workspaces. Every failure is a message naming the failing step.
Result<std::shared_ptr<Storage>> open_storage(std::string_view profile);

// The root folder of `profile` under the user's data folder, as open_storage uses it; none when
// no data folder can be resolved.
std::optional<std::filesystem::path> profile_root(std::string_view profile);

// open_storage with the data folder already resolved; none fails as an unresolvable one.
Result<std::shared_ptr<Storage>> open_storage_under(
    const std::optional<std::filesystem::path>& data_dir, std::string_view profile);

// The profile's folders below the data folder: lower-cased, '\' and '/' both separating levels,
// so "ferrylo\cli" is two levels.
std::filesystem::path profile_relative_path(std::string_view profile);

// Names in "staging": import workspaces "job-<uuid>" and partial downloads "<stem>.<uuid>.part".
inline constexpr std::string_view WORKSPACE_PREFIX = "job-";
inline constexpr std::string_view PARTIAL_SUFFIX = ".part";

// Removes what killed runs left directly inside `staging_dir`: workspaces and partial downloads
// that no running process holds, and any other directory last written at least 24 hours
// before `now`, with all they hold. What a running process holds stays whatever its age; other
// files and symbolic links stay too; every failure is ignored.
void sweep_staging(const std::filesystem::path& staging_dir, util::UtcTime now);

// Removes the temporary files of atomic writes in `dir` that no running process holds.
void sweep_temporary_files(const std::filesystem::path& dir);

// The file of a stored content reference, or none when the reference would leave the root
// (absolute, or with a ".." component).
std::optional<std::filesystem::path> content_path(const Storage& storage,
                                                  std::string_view content_ref);
// The same, with a refused reference as the error "Content reference '{}' leaves the Ferrylo
// data directory".
Result<std::filesystem::path> resolve_content_path(const Storage& storage,
                                                   std::string_view content_ref);

}  // namespace ferrylo::storage
