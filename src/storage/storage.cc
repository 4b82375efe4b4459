#include "storage/storage.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/signals.h"
#include "storage/pairing.h"
#include "storage/placement.h"
#include "storage/schema.h"
#include "util/fd.h"
#include "util/utf8.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;
using platform::path_display;

constexpr int64_t STALE_WORKSPACE_SECONDS = 86'400;

std::string create_failure_text(std::string_view what, const fs::path& path, int err) {
  return fmt::format("failed to create {} at {}: {} (kind: {}, raw_os_error: Some({}))", what,
                     path_display(path), platform::os_error_text(err),
                     platform::io_error_kind_name(err), err);
}

// An error of the kind "already exists" (a file where the folder should be) is left for the
// steps that use the folder to report.
Status create_dir_keeping_existing(const fs::path& dir, std::string_view what) {
  auto made = platform::create_dir_all(dir);
  if (!made && made.error() != EEXIST) {
    return util::fail_message(create_failure_text(what, dir, made.error()));
  }
  return {};
}

std::string open_failure(const fs::path& db_path, std::string_view inner) {
  return fmt::format("failed to open Ferrylo database at {}: {}", path_display(db_path), inner);
}

// SQLite would create the database with the process umask; it holds the pair token, so it is
// created private first. SQLite gives its WAL companions the same mode.
void precreate_private_file(const fs::path& path) {
  util::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, platform::PRIVATE_FILE_MODE));
}

Result<sql::Database> open_database(const fs::path& db_path) {
  const std::string& native = db_path.native();
  const auto open_failed = [&](std::string_view cause) {
    return util::fail_message(open_failure(
        db_path,
        fmt::format("sqlite connection open failed for {}: {}", path_display(db_path), cause)));
  };
  if (!util::is_valid_utf8(native)) return open_failed("the path is not valid UTF-8");
  if (native.find('\0') != std::string::npos) return open_failed("the path contains NUL");

  precreate_private_file(db_path);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(native.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                     SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                                 nullptr);
  sql::Database db(raw);
  if (rc != SQLITE_OK) {
    return open_failed(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
  }
  if (sqlite3_busy_timeout(db.get(), 5000) != SQLITE_OK) {
    return open_failed(sqlite3_errmsg(db.get()));
  }

  static constexpr std::string_view PRAGMAS[] = {"journal_mode=WAL", "synchronous=NORMAL",
                                                 "temp_store=MEMORY"};
  for (const auto pragma : PRAGMAS) {
    // journal_mode answers with a row; execute_batch steps past it.
    if (auto ran = sql::execute_batch(db.get(), fmt::format("PRAGMA {}", pragma)); !ran) {
      return util::fail_message(
          open_failure(db_path, fmt::format("sqlite pragma {} failed for {}: {}", pragma,
                                            path_display(db_path), ran.error().text())));
    }
  }
  return db;
}

util::UtcTime modified_time(const struct stat& st) {
  return {static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

Result<util::UniqueFd> open_write_lock(const fs::path& root) {
  const fs::path path = root / WRITE_LOCK_FILE_NAME;
  util::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, platform::PRIVATE_FILE_MODE));
  if (!fd) {
    return util::fail_message(fmt::format("failed to open Ferrylo write lock at {}: {}",
                                          path_display(path), platform::os_error_text(errno)));
  }
  return fd;
}

int flock_retrying(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

StorageError data_folder_lock_failure(const fs::path& root, int err) {
  // An error of the store, not of an item: a pull ends on it rather than failing item by item.
  return StorageError::io(
      fmt::format("Unable to lock the Ferrylo data folder at {} for writing: {}",
                  path_display(root), platform::os_error_text(err)));
}

StorageError owned_file_failure(const fs::path& root, const platform::OwnedFileError& error) {
  if (error.locking) return data_folder_lock_failure(root, error.err);
  return StorageError::io_errno(error.err);
}

bool is_write_lock_wait_cancelled(const StorageError& error) {
  return error.kind() == StorageError::Kind::Message && error.text() == WRITE_LOCK_WAIT_CANCELLED;
}

// True when taken, false when another holder has it (only when not waiting).
Result<bool> StoreWriteLock::lock_file(bool wait) {
  if (!file_) return true;
  const int err = flock_retrying(file_.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
  if (err == 0) return true;
  if (!wait && err == EWOULDBLOCK) return false;
  // Without the lock another process could interleave its writes with ours: never go on.
  return std::unexpected(data_folder_lock_failure(root_, err));
}

Result<std::optional<StoreWriteLock::Guard>> StoreWriteLock::try_acquire() {
  if (!mutex_.try_lock()) return std::nullopt;
  auto taken = lock_file(false);
  if (!taken || !*taken) {
    mutex_.unlock();
    if (!taken) return std::unexpected(std::move(taken).error());
    return std::nullopt;
  }
  return Guard(this);
}

Result<StoreWriteLock::Guard> StoreWriteLock::acquire() {
  TRY_ASSIGN(auto free, try_acquire());
  if (free) return std::move(*free);
  std::optional<Guard> guard;
  TRY_STATUS(wait_like_acquire(
      [&]() -> Result<bool> {
        auto taken = try_acquire();
        if (!taken) return std::unexpected(std::move(taken).error());
        if (*taken) guard.emplace(std::move(**taken));
        return guard.has_value();
      },
      WRITE_LOCK_WAIT_CANCELLED));
  return std::move(*guard);
}

Status StoreWriteLock::wait_like_acquire(const std::function<Result<bool>()>& take,
                                         std::string_view cancelled) {
  // Another holder: the wait may last, and Ctrl+C ends it rather than being held back until the
  // lock is free (a blocking lock would be restarted after the signal).
  const platform::InterruptScope interrupt;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  for (;;) {
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (platform::interrupt_requested() || (hook_ && hook_(waited))) {
      return util::fail_message(std::string(cancelled));
    }
    if (interrupt.catching()) {
      platform::wait_for_interrupt(interrupt, WAIT_HOOK_INTERVAL);
    } else {
      std::this_thread::sleep_for(WAIT_HOOK_INTERVAL);
    }
    TRY_ASSIGN(const bool taken, take());
    if (taken) return {};
  }
}

StoreWriteLock::WaitHook StoreWriteLock::set_wait_hook(WaitHook hook) {
  return std::exchange(hook_, std::move(hook));
}

void StoreWriteLock::unlock() {
  // Closing the file at exit releases it too; an unlock that fails leaves nothing to undo.
  if (file_) flock_retrying(file_.get(), LOCK_UN);
  mutex_.unlock();
}

fs::path profile_relative_path(std::string_view profile) {
  const std::string lower = util::unicode_lower(profile);
  fs::path out;
  size_t start = 0;
  while (start <= lower.size()) {
    size_t end = lower.find_first_of("\\/", start);
    if (end == std::string::npos) end = lower.size();
    const std::string part = lower.substr(start, end - start);
    if (!part.empty() && part != ".") out /= part;
    start = end + 1;
  }
  return out;
}

namespace {

std::optional<fs::path> data_dir() {
  auto dir = platform::local_app_data_dir();
  if (!dir) dir = platform::roaming_app_data_dir();
  return dir;
}

}  // namespace

std::optional<fs::path> profile_root(std::string_view profile) {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return *dir / profile_relative_path(profile);
}

Result<std::shared_ptr<Storage>> open_storage(std::string_view profile) {
  return open_storage_under(data_dir(), profile);
}

Result<std::shared_ptr<Storage>> open_storage_under(const std::optional<fs::path>& data_dir,
                                                    std::string_view profile) {
  const auto base_failure = [&](std::string_view inner) {
    return util::fail_message(
        fmt::format("failed to resolve Ferrylo base directory for {}: {}", profile, inner));
  };
  if (!data_dir) return base_failure("Unable to resolve data directory");
  const fs::path root = *data_dir / profile_relative_path(profile);
  if (auto made = create_dir_keeping_existing(root, "Ferrylo base directory"); !made) {
    return base_failure(made.error().text());
  }

  fs::path blobs_dir = root / "blobs";
  fs::path staging_dir = root / "staging";
  TRY_STATUS(create_dir_keeping_existing(blobs_dir, "blobs directory"));

  const fs::path db_path = root / DATABASE_FILE_NAME;
  TRY_ASSIGN(auto database, open_database(db_path));
  auto connection = std::make_shared<Connection>(std::move(database));
  bool swept = true;
  {
    auto guard = connection->lock();
    auto migrated = migrate_schema(guard);
    if (!migrated) {
      return util::fail_message(fmt::format("failed to migrate Ferrylo database at {}: {}",
                                            path_display(db_path), migrated.error().text()));
    }
    // A store that cannot tell is swept: the sweep removes only what nobody holds.
    swept = leftovers_swept(guard).value_or(false);
  }
  if (auto pairing = load_or_create_pairing(*connection); !pairing) {
    return util::fail_message(
        fmt::format("failed to load or create Ferrylo pairing record in {}: {}",
                    path_display(db_path), pairing.error().text()));
  }

  if (!platform::create_dir_all(staging_dir)) {
    return util::fail_message(
        fmt::format("Unable to create Ferrylo staging directory at {}", path_display(staging_dir)));
  }
  // Temporary files of notes and blobs are made in "staging", so neither folder is listed here,
  // however many files it holds; only the root's few files are.
  sweep_staging(staging_dir, util::utc_now());
  sweep_temporary_files(root);
  // Older versions made them beside the notes and blobs: those folders are looked at once, the
  // first time this version opens the store (a new store's are empty). A sweep that could not
  // be recorded runs again at the next open.
  if (!swept) {
    for (const fs::path& dir : {blobs_dir, root / "notes"}) sweep_temporary_files(dir);
    auto guard = connection->lock();
    (void)record_leftovers_swept(guard);
  }

  TRY_ASSIGN(auto lock_file, open_write_lock(root));
  auto storage = std::make_shared<Storage>();
  storage->write_lock.attach(std::move(lock_file), root);
  storage->root = root;
  storage->blobs_dir = std::move(blobs_dir);
  storage->staging_dir = std::move(staging_dir);
  storage->db = connection;
  storage->log_db = std::move(connection);
  settle_placements(*storage);
  return storage;
}

void sweep_staging(const fs::path& staging_dir, util::UtcTime now) {
  const util::UtcTime cutoff{now.seconds - STALE_WORKSPACE_SECONDS, now.nanos};
  auto entries = platform::list_dir(staging_dir);
  if (!entries) return;
  // A workspace and its lock file go together, whichever of the two is met first.
  const auto workspace_lock = [&](std::string_view dir_name) {
    return staging_dir / fmt::format("{}{}", dir_name, WORKSPACE_LOCK_SUFFIX);
  };
  for (const auto& e : *entries) {
    // A link is never followed, whatever its age. Whatever a running process holds stays.
    const fs::path path = staging_dir / e.name;
    const bool workspace_name = e.name.starts_with(WORKSPACE_PREFIX);
    if (S_ISDIR(e.st.st_mode)) {
      struct stat lock_st {};
      const fs::path lock = workspace_lock(e.name);
      if (workspace_name && ::lstat(lock.c_str(), &lock_st) == 0 && S_ISREG(lock_st.st_mode)) {
        platform::remove_if_unowned(lock, path);
      } else if (workspace_name || modified_time(e.st) <= cutoff) {
        // A workspace of an older version is locked through its directory.
        platform::remove_if_unowned(path);
      }
    } else if (S_ISREG(e.st.st_mode)) {
      if (workspace_name && e.name.ends_with(WORKSPACE_LOCK_SUFFIX)) {
        const std::string_view dir_name =
            std::string_view(e.name).substr(0, e.name.size() - WORKSPACE_LOCK_SUFFIX.size());
        platform::remove_if_unowned(path, staging_dir / std::string(dir_name));
      } else if (e.name.ends_with(PARTIAL_SUFFIX) || platform::is_temporary_name(e.name)) {
        platform::remove_if_unowned(path);
      }
    }
  }
}

void sweep_temporary_files(const fs::path& dir) {
  auto names = platform::list_dir_names(dir);
  if (!names) return;
  for (const auto& name : *names) {
    if (platform::is_temporary_name(name)) platform::remove_if_unowned(dir / name);
  }
}

std::optional<fs::path> content_path(const Storage& storage, std::string_view content_ref) {
  return platform::join_inside(storage.root, content_ref);
}

Result<fs::path> resolve_content_path(const Storage& storage, std::string_view content_ref) {
  auto path = content_path(storage, content_ref);
  if (!path) {
    return util::fail_message(
        fmt::format("Content reference '{}' leaves the Ferrylo data directory", content_ref));
  }
  return std::move(*path);
}

}  // namespace ferrylo::storage
