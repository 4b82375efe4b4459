#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/fd.h"
#include "util/sha256.h"

// The import sandbox: files named by the user never enter the store in place; they are first
// copied into a private workspace under "staging", and only those copies are read further.
namespace ferrylo::storage {

inline constexpr std::string_view IMPORTS_FOLDER = "imports";
inline constexpr std::string_view PREVIEW_FOLDER = "preview";
inline constexpr uint64_t PREVIEW_SANDBOX_LIMIT = 134'217'728;
inline constexpr uint64_t BUNDLE_SANDBOX_LIMIT = 33'554'432;

// Staged copies get this mode whatever the source's was, never its execute or set-id bits.
inline constexpr mode_t STAGED_FILE_MODE = 0644;

// One directory "job-<uuid>" under the staging directory, owned by the command that created it
// and held while the value lives under the lock of its lock file "job-<uuid>.lock" beside it (a
// file open for writing, so the lock works where exclusive locks need write access, as on NFS).
// Its whole tree and the lock file are removed when the value is released (errors ignored);
// when the process is killed instead, the staging sweep of a later open finds the lock free and
// takes both.
class StagingWorkspace {
 public:
  StagingWorkspace(std::filesystem::path path, std::filesystem::path staging_root,
                   util::UniqueFd lock = {}, std::filesystem::path lock_path = {})
      : path_(std::move(path)),
        staging_root_(std::move(staging_root)),
        lock_(std::move(lock)),
        lock_path_(std::move(lock_path)) {}
  ~StagingWorkspace();
  StagingWorkspace(StagingWorkspace&& o) noexcept;
  StagingWorkspace& operator=(StagingWorkspace&& o) noexcept;
  StagingWorkspace(const StagingWorkspace&) = delete;
  StagingWorkspace& operator=(const StagingWorkspace&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The staging directory exactly as it was passed in; imports refuse sources inside it.
  const std::filesystem::path& staging_root() const { return staging_root_; }

 private:
  void remove();

  std::filesystem::path path_;
  std::filesystem::path staging_root_;
  util::UniqueFd lock_;
  std::filesystem::path lock_path_;
};

// Creates "job-<new uuid>" under `staging_dir` (and any missing parents), its lock file first:
// the lock is held before the directory exists, so no sweep can take the new workspace. Failure:
// "Unable to create staging workspace at {}: {cause}".
Result<StagingWorkspace> create_staging_workspace(const std::filesystem::path& staging_dir);

// Copies `source` into `subfolder` of the workspace under its cleaned, unique file name and
// gives the copy's path. A source that does not exist gives none when not `required`. The
// checks and their messages, in order: not found / unable to access, inside the staging
// directory (compared by components after resolving links), metadata, not a regular file, too
// large to track, over `limit_bytes`, cannot be opened (with the system's reason). At most the
// limit plus one byte is copied, so a file that
// grows after its size was checked still fails with the limit message. A failed copy leaves
// nothing behind. With `digest`, the staged copy is hashed once written, read back while it is
// still in the page cache, and the digest of exactly the staged bytes goes there.
Result<std::optional<std::filesystem::path>> import_into_sandbox(
    std::optional<uint64_t> limit_bytes, const StagingWorkspace& workspace,
    const std::filesystem::path& source, std::string_view subfolder, bool required,
    util::FileDigest* digest = nullptr);

// A new file in `dir` under the first free name for `name`: the name itself, else
// "{stem}-{n}.{extension}" (or "{stem}-{n}" without an extension) for n = 2, 3, ..., created
// exclusively (so an entry of any kind, a dangling link included, is never written through),
// with STAGED_FILE_MODE. Other creation errors are returned as I/O errors.
Result<std::pair<std::filesystem::path, util::UniqueFd>> create_unique_sandbox_file(
    const std::filesystem::path& dir, std::string_view name);

// A path the sandbox would not take, as it was passed, and why: the system's reason ("No such
// file or directory", "Permission denied", "Is a directory") or the sandbox's own.
struct SkippedSource {
  std::string path;
  std::string reason;
  bool operator==(const SkippedSource&) const = default;
};

// The workspace of one import and the staged copies, in the order of the paths; a path that was
// refused has none and is in `skipped` instead. At the same place as each copy stand its digest,
// taken as it was written, whether it will be kept (its blob is not in "blobs" yet, so it must
// go to disk before it is stored; a copy whose blob is stored is dropped and never flushed), and
// the path it came from, as passed. Nothing is flushed yet.
struct StagedImport {
  StagingWorkspace workspace;
  std::vector<std::filesystem::path> staged;
  std::vector<util::FileDigest> digests;
  std::vector<bool> kept;
  std::vector<std::string> sources;
  std::vector<SkippedSource> skipped;
  // A copy that failed ends the staging: its error, and the paths after it, never tried. The
  // copies made before it stay staged.
  std::optional<StorageError> failure;
  std::vector<std::string> untried;
};

// A workspace with each path imported into "imports" without a limit. A source the sandbox
// refuses (missing, unreadable, not a regular file, inside staging) is skipped and recorded; a
// copy that fails is recorded as the staging's failure. A file named again (by any path that
// resolves to it) is imported once. Fails only when the workspace cannot be made.
Result<StagedImport> stage_import_sources(const std::filesystem::path& staging_dir,
                                          const std::filesystem::path& blobs_dir,
                                          const std::vector<std::string>& paths);

// Flushes each copy that will be kept to disk; a failure names the copy's source ("Unable to
// stage '{}' inside the Ferrylo import sandbox: {cause}").
Status flush_kept_copies(const StagedImport& staged);

// flush_kept_copies on a thread of its own, so that an upload reading the copies from the page
// cache meanwhile does not wait for the disk. `staged` must outlive the value, which waits for
// the thread on every way out.
class BackgroundFlush {
 public:
  explicit BackgroundFlush(const StagedImport& staged);
  ~BackgroundFlush();
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;

  // Waits for the flush and gives its outcome; once only.
  Status wait();

 private:
  const StagedImport& staged_;
  std::future<Status> running_;
};

}  // namespace ferrylo::storage
