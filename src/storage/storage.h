#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/fs.h"
#include "storage/connection.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/time.h"

namespace ferrylo::storage {

inline constexpr std::string_view DATABASE_FILE_NAME = "ferrylo.sqlite3";
inline constexpr std::string_view WRITE_LOCK_FILE_NAME = "ferrylo.lock";

// The store's write lock, held by every writer of items and their files only for its row and
// blob writes (never while it reads a user's file or waits for the network): a mutex orders the
// threads of this process, and an advisory lock on "ferrylo.lock" in the root orders every
// process that opened the same store (two commands, a command and the dashboard), so a
// reference count and an unlink, or a blob's reuse and its row, never interleave.
class StoreWriteLock {
 public:
  // Consulted while the lock is held elsewhere, with how long this wait has lasted (zero at its
  // first call); answering true gives up the wait.
  using WaitHook = std::function<bool(std::chrono::milliseconds waited)>;

  // Releases the lock when it goes.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (lock_) lock_->unlock();
    }

   private:
    friend class StoreWriteLock;
    explicit Guard(StoreWriteLock* lock) : lock_(lock) {}
    StoreWriteLock* lock_;
  };

  // Waits for the lock, trying again about every WAIT_HOOK_INTERVAL while another holds it; the
  // hook, when there is one, is consulted at once and then at every try. Fails when the lock
  // file cannot be locked ("Unable to lock the Ferrylo data folder at {} for writing: {}") and
  // with WRITE_LOCK_WAIT_CANCELLED when the hook gave up or Ctrl+C came during the wait (then
  // `platform::interrupt_requested()` stays true).
  Result<Guard> acquire();
  // The lock when nobody holds it; none when someone does. Failures as for acquire.
  Result<std::optional<Guard>> try_acquire();

  // Replaces the wait hook and returns the one before, so a caller can put it back.
  WaitHook set_wait_hook(WaitHook hook);

  // Waits as acquire does, trying `take` again about every WAIT_HOOK_INTERVAL until it answers
  // true: for another lock of the store, whose wait Ctrl+C and the hook end the same way. Fails
  // with `cancelled` (or an error of `take`).
  Status wait_like_acquire(const std::function<Result<bool>()>& take, std::string_view cancelled);

  // The open lock file of the store at `root`; without one the lock orders this process only.
  void attach(util::UniqueFd file, std::filesystem::path root) {
    file_ = std::move(file);
    root_ = std::move(root);
  }

  static constexpr std::chrono::milliseconds WAIT_HOOK_INTERVAL{50};

 private:
  void unlock();
  Result<bool> lock_file(bool wait);

  std::mutex mutex_;
  util::UniqueFd file_;
  std::filesystem::path root_;
  WaitHook hook_;
};

// A lock that cannot be taken in the store at `root`, the store's own or that of a file it
// writes there: "Unable to lock the Ferrylo data folder at {root} for writing: {cause}". The
// file system refuses locks, so the user learns where, whichever file came first.
StorageError data_folder_lock_failure(const std::filesystem::path& root, int err);
// An owned file's failure in the store at `root`: its lock's as above, any other the system's.
StorageError owned_file_failure(const std::filesystem::path& root,
                                const platform::OwnedFileError& error);

// The failure of a wait for the write lock that its hook gave up.
inline constexpr std::string_view WRITE_LOCK_WAIT_CANCELLED =
    "waiting for the Ferrylo data folder's write lock was cancelled";
bool is_write_lock_wait_cancelled(const StorageError& error);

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

// Names in "staging": import workspaces "job-<uuid>" with their lock files "job-<uuid>.lock",
// partial downloads "<stem>.<uuid>.part", the temporary files of atomic writes into "notes"
// and "blobs" (platform::is_temporary_name), and the markers of files being placed there
// ("place-<uuid>", settled by settle_placements, never by the sweep).
inline constexpr std::string_view WORKSPACE_PREFIX = "job-";
inline constexpr std::string_view WORKSPACE_LOCK_SUFFIX = ".lock";
inline constexpr std::string_view PARTIAL_SUFFIX = ".part";

// Removes what killed runs left directly inside `staging_dir`: workspaces, partial downloads and
// temporary files that no running process holds, and any other directory last written at least
// 24 hours before `now`, with all they hold. What a running process holds stays whatever its
// age; other files and symbolic links stay too; every failure is ignored.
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
