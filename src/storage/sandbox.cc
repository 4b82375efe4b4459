#include "storage/sandbox.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <limits>
#include <memory>
#include <system_error>
#include <unordered_set>

#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/signals.h"
#include "storage/blobs.h"
#include "storage/file_copy.h"
#include "storage/storage.h"
#include "util/file_name.h"
#include "util/random.h"
#include "util/utf8.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;
using platform::path_display;

constexpr uint64_t MEBIBYTE = 1'048'576;
constexpr uint64_t TRACKABLE_SIZE_LIMIT = uint64_t{1} << 63;
constexpr std::string_view FALLBACK_NAME = "item";

struct FreeDeleter {
  void operator()(char* p) const { ::free(p); }
};

platform::OsResult<fs::path> canonical_path(const fs::path& path) {
  std::unique_ptr<char, FreeDeleter> real(::realpath(path.c_str(), nullptr));
  if (!real) return std::unexpected(errno);
  return fs::path(real.get());
}

// The staging root as the sources are compared with it: resolved when it exists, else made
// absolute and normal, without a trailing empty component.
fs::path comparable_root(const fs::path& staging_root) {
  if (auto real = canonical_path(staging_root)) return *real;
  std::error_code ec;
  fs::path root = fs::absolute(staging_root, ec);
  if (ec) root = staging_root;
  root = root.lexically_normal();
  if (!root.has_filename() && root.has_parent_path() && root != root.root_path()) {
    root = root.parent_path();
  }
  return root;
}

// By whole components, so "staging-old/x" does not lie inside "staging".
bool lies_within(const fs::path& path, const fs::path& root) {
  const auto [root_end, path_it] =
      std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  (void)path_it;
  return root_end == root.end();
}

// Stem and extension as the sandbox names copies: the split is at the last dot, where a dot
// that only starts the name (and "..") leaves it all stem.
struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};

NameParts split_name(std::string_view name) {
  NameParts parts;
  const size_t dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) {
    parts.stem = std::string(name);
  } else {
    parts.stem = std::string(name.substr(0, dot));
    parts.extension = std::string(name.substr(dot + 1));
  }
  if (parts.stem.empty() || !util::is_valid_utf8(parts.stem)) parts.stem = FALLBACK_NAME;
  if (parts.extension && !util::is_valid_utf8(*parts.extension)) parts.extension.reset();
  return parts;
}

// The n-th name of the free-name sequence; the first is the name itself.
std::string candidate_name(std::string_view name, const NameParts& parts, uint64_t n) {
  if (n == 1) return std::string(name);
  if (parts.extension && !parts.extension->empty()) {
    return fmt::format("{}-{}.{}", parts.stem, n, *parts.extension);
  }
  return fmt::format("{}-{}", parts.stem, n);
}

// A name that is not UTF-8 keeps what can be read of it (its bytes that are not become U+FFFD),
// and with that its extension and MIME type.
std::string staged_name_of(const fs::path& canonical) {
  const std::string raw = canonical.filename().native();
  if (raw.empty()) return std::string(FALLBACK_NAME);
  std::string cleaned = util::sanitize_file_name(util::utf8_lossy(raw));
  return cleaned.empty() ? std::string(FALLBACK_NAME) : cleaned;
}

std::string limit_message(const fs::path& canonical, uint64_t limit) {
  return fmt::format("Import source '{}' exceeds the {} MB sandbox limit.", path_display(canonical),
                     limit / MEBIBYTE);
}

std::string stage_failure(const fs::path& canonical, std::string_view cause) {
  return fmt::format("Unable to stage '{}' inside the Ferrylo import sandbox: {}",
                     path_display(canonical), cause);
}

// Copies at most `limit` + 1 bytes from the open source; the staged copy is removed on every
// failure.
Status copy_into(const fs::path& canonical, int in, const fs::path& folder, std::string_view name,
                 std::optional<uint64_t> limit, fs::path& destination, util::FileDigest* digest) {
  auto created = create_unique_sandbox_file(folder, name);
  if (!created) return util::fail_message(stage_failure(canonical, created.error().text()));
  auto& [path, out] = *created;
  const auto discard = [&](std::string text) {
    out.reset();
    ::unlink(path.c_str());
    return util::fail_message(std::move(text));
  };

  std::optional<uint64_t> max_bytes;
  if (limit) max_bytes = *limit == std::numeric_limits<uint64_t>::max() ? *limit : *limit + 1;
  const platform::OsResult<uint64_t> copied = copy_file_contents(in, out.get(), max_bytes);
  if (!copied) return discard(stage_failure(canonical, platform::os_error_text(copied.error())));
  if (limit && *copied > *limit) return discard(limit_message(canonical, *limit));
  if (out.close_checked() != 0)
    return discard(stage_failure(canonical, platform::os_error_text(errno)));
  if (digest) {
    // The copy, read back from the page cache: the digest is of exactly the bytes staged.
    auto hashed = util::sha256_file(path);
    if (!hashed) return discard(stage_failure(canonical, hashed.error().text()));
    if (hashed->size != *copied) {
      return discard(stage_failure(canonical, "the staged copy changed while it was read back"));
    }
    *digest = std::move(*hashed);
  }
  destination = std::move(path);
  return {};
}

std::string system_reason(int err) {
  return std::generic_category().message(err);
}

// A source that passed every check, open for reading.
struct OpenedSource {
  fs::path canonical;
  util::UniqueFd fd;
};

// Why a source is refused: the sandbox's message naming it, and the cause alone.
struct SourceRefusal {
  std::string message;
  std::string reason;
};

// The checks of `import_into_sandbox`, in its order, ending with the source opened; none for a
// source that does not exist when it is not `required`.
std::expected<std::optional<OpenedSource>, SourceRefusal> open_source(
    std::optional<uint64_t> limit_bytes, const StagingWorkspace& workspace, const fs::path& source,
    bool required) {
  const auto refuse = [](std::string message, std::string reason) {
    return std::unexpected(SourceRefusal{std::move(message), std::move(reason)});
  };
  // A pipe or a terminal stays what it is; pointing at one is a habit from tools that read a
  // stream (`send /dev/stdin`, `send <(cmd)`), whose copy here would have nothing to hash twice.
  const auto not_a_file = [&](const std::string& shown, mode_t mode) {
    return refuse(fmt::format("Import source '{}' is not a file.", shown),
                  S_ISDIR(mode) ? system_reason(EISDIR)
                  : S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode)
                      ? "not a regular file: pipe text to send-text, or save it to a file"
                      : "not a regular file");
  };
  auto resolved = canonical_path(source);
  if (!resolved) {
    const int err = resolved.error();
    // /dev/stdin and /dev/fd/N lead to a pipe by a name that no path resolves to.
    struct stat special {};
    if (err == ENOENT && ::stat(source.c_str(), &special) == 0 && !S_ISREG(special.st_mode)) {
      return not_a_file(path_display(source), special.st_mode);
    }
    if (err == ENOENT) {
      if (!required) return std::nullopt;
      return refuse(fmt::format("Import source '{}' does not exist.", path_display(source)),
                    system_reason(err));
    }
    return refuse(fmt::format("Unable to access import source '{}': {}", path_display(source),
                              StorageError::io_errno(err).text()),
                  system_reason(err));
  }
  fs::path canonical = std::move(*resolved);
  const std::string shown = path_display(canonical);

  if (lies_within(canonical, comparable_root(workspace.staging_root()))) {
    return refuse(fmt::format("Refusing to import staged source '{}' back into Ferrylo.", shown),
                  "it lies inside Ferrylo's own staging folder");
  }
  const auto no_metadata = [&](int err) {
    return refuse(fmt::format("Unable to read metadata for {}", shown), system_reason(err));
  };
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return no_metadata(errno);
  if (!S_ISREG(st.st_mode)) return not_a_file(shown, st.st_mode);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size >= TRACKABLE_SIZE_LIMIT) {
    return refuse(
        fmt::format("Import source '{}' is too large for Ferrylo to track safely.", shown),
        "too large to track safely");
  }
  if (limit_bytes && size > *limit_bytes) {
    return refuse(limit_message(canonical, *limit_bytes),
                  fmt::format("larger than the {} MB sandbox limit", *limit_bytes / MEBIBYTE));
  }
  // Non-blocking, so that something swapped in for the file (a FIFO) cannot hang the copy; the
  // descriptor is checked again.
  util::UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    return refuse(fmt::format("Unable to read import source '{}': {}", shown,
                              StorageError::io_errno(err).text()),
                  system_reason(err));
  }
  if (::fstat(fd.get(), &st) != 0) return no_metadata(errno);
  if (!S_ISREG(st.st_mode)) return not_a_file(shown, st.st_mode);
  return OpenedSource{std::move(canonical), std::move(fd)};
}

// Copies an opened source into `subfolder` of the workspace under its cleaned, unique name.
Result<fs::path> stage_opened(std::optional<uint64_t> limit_bytes,
                              const StagingWorkspace& workspace, const OpenedSource& source,
                              std::string_view subfolder, util::FileDigest* digest) {
  const fs::path folder = workspace.path() / subfolder;
  if (auto made = platform::create_dir_all(folder); !made) {
    return util::fail_message(
        stage_failure(source.canonical, platform::os_error_text(made.error())));
  }
  fs::path destination;
  TRY_STATUS(copy_into(source.canonical, source.fd.get(), folder, staged_name_of(source.canonical),
                       limit_bytes, destination, digest));
  return destination;
}

}  // namespace

StagingWorkspace::~StagingWorkspace() {
  remove();
}

StagingWorkspace::StagingWorkspace(StagingWorkspace&& o) noexcept
    : path_(std::exchange(o.path_, {})),
      staging_root_(std::exchange(o.staging_root_, {})),
      lock_(std::move(o.lock_)),
      lock_path_(std::exchange(o.lock_path_, {})) {}

StagingWorkspace& StagingWorkspace::operator=(StagingWorkspace&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::exchange(o.path_, {});
    staging_root_ = std::exchange(o.staging_root_, {});
    lock_ = std::move(o.lock_);
    lock_path_ = std::exchange(o.lock_path_, {});
  }
  return *this;
}

void StagingWorkspace::remove() {
  // Removed while still locked, so a sweep never races the removal; the lock file goes last.
  if (!path_.empty()) platform::remove_tree(path_);
  if (!lock_path_.empty()) ::unlink(lock_path_.c_str());
  path_.clear();
  lock_path_.clear();
  lock_.reset();
}

Result<StagingWorkspace> create_staging_workspace(const fs::path& staging_dir) {
  std::string name = fmt::format("{}{}", WORKSPACE_PREFIX, util::new_uuid_v4());
  const auto failed = [&](int err) {
    return util::fail_message(fmt::format("Unable to create staging workspace at {}: {}",
                                          path_display(staging_dir / name),
                                          platform::os_error_text(err)));
  };
  if (auto made = platform::create_dir_all(staging_dir); !made) return failed(made.error());
  // Created and locked as every owned file is: a sweep that takes the file between the two steps
  // is noticed, and another name is tried.
  bool first = true;
  auto lock = platform::create_owned_file(staging_dir, [&] {
    if (!std::exchange(first, false))
      name = fmt::format("{}{}", WORKSPACE_PREFIX, util::new_uuid_v4());
    return name + std::string(WORKSPACE_LOCK_SUFFIX);
  });
  if (!lock) {
    // A refused lock is the data folder's trouble, not this workspace's.
    if (lock.error().locking) {
      return util::fail(owned_file_failure(staging_dir.parent_path(), lock.error()));
    }
    return failed(lock.error().err);
  }
  fs::path path = staging_dir / name;
  if (::mkdir(path.c_str(), platform::PRIVATE_DIR_MODE) != 0) {
    const int err = errno;
    ::unlink(lock->path.c_str());
    return failed(err);
  }
  return StagingWorkspace(std::move(path), staging_dir, std::move(lock->fd), std::move(lock->path));
}

Result<std::pair<fs::path, util::UniqueFd>> create_unique_sandbox_file(const fs::path& dir,
                                                                       std::string_view name) {
  const NameParts parts = split_name(name);
  // Each name that is taken is one existing entry, so the search ends.
  for (uint64_t n = 1;; ++n) {
    fs::path candidate = dir / candidate_name(name, parts, n);
    util::UniqueFd fd(::open(
        candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, STAGED_FILE_MODE));
    if (!fd) {
      if (errno == EEXIST) continue;
      return util::fail_errno(errno);
    }
    // The mode is fixed, not narrowed or widened by the umask.
    if (::fchmod(fd.get(), STAGED_FILE_MODE) != 0) {
      const int err = errno;
      ::unlink(candidate.c_str());
      return util::fail_errno(err);
    }
    return std::pair{std::move(candidate), std::move(fd)};
  }
}

Result<std::optional<fs::path>> import_into_sandbox(std::optional<uint64_t> limit_bytes,
                                                    const StagingWorkspace& workspace,
                                                    const fs::path& source,
                                                    std::string_view subfolder, bool required,
                                                    util::FileDigest* digest) {
  auto opened = open_source(limit_bytes, workspace, source, required);
  if (!opened) return util::fail_message(std::move(opened.error().message));
  if (!*opened) return std::nullopt;
  TRY_ASSIGN(fs::path staged, stage_opened(limit_bytes, workspace, **opened, subfolder, digest));
  return staged;
}

Result<StagedImport> stage_import_sources(const fs::path& staging_dir, const fs::path& blobs_dir,
                                          const std::vector<std::string>& paths) {
  TRY_ASSIGN(auto workspace, create_staging_workspace(staging_dir));
  StagedImport out{.workspace = std::move(workspace),
                   .staged = {},
                   .digests = {},
                   .kept = {},
                   .sources = {},
                   .skipped = {},
                   .failure = std::nullopt,
                   .untried = {}};
  // A file named twice is one item under its own name, not a second copy made unique.
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    // A source that cannot be read is named and passed over; a copy that fails on the way into
    // the store ends the staging.
    auto opened = open_source(std::nullopt, out.workspace, fs::path(path), false);
    if (!opened) {
      out.skipped.push_back({path, std::move(opened.error().reason)});
      continue;
    }
    if (!*opened) {
      out.skipped.push_back({path, system_reason(ENOENT)});
      continue;
    }
    if (!seen.insert((*opened)->canonical.native()).second) continue;
    util::FileDigest digest;
    auto staged = stage_opened(std::nullopt, out.workspace, **opened, IMPORTS_FOLDER, &digest);
    if (!staged) {
      out.failure = std::move(staged).error();
      out.untried.assign(paths.begin() + static_cast<std::ptrdiff_t>(i) + 1, paths.end());
      break;
    }
    out.kept.push_back(!blob_stored(blobs_dir, *staged, digest.sha256));
    out.staged.push_back(std::move(*staged));
    out.digests.push_back(std::move(digest));
    out.sources.push_back(path);
  }
  return out;
}

Status flush_kept_copies(const StagedImport& staged) {
  for (size_t i = 0; i < staged.staged.size(); ++i) {
    if (!staged.kept[i]) continue;
    if (auto synced = platform::sync_file(staged.staged[i]); !synced) {
      return util::fail_message(
          stage_failure(fs::path(staged.sources[i]), platform::os_error_text(synced.error())));
    }
  }
  return {};
}

BackgroundFlush::BackgroundFlush(const StagedImport& staged) : staged_(staged) {
  try {
    // Its thread, like every one the program starts, never takes SIGINT.
    const platform::InterruptHold hold;
    running_ = std::async(std::launch::async, [this] { return flush_kept_copies(staged_); });
  } catch (const std::system_error&) {
    // No thread to be had: wait() flushes on the caller's thread instead.
  }
}

BackgroundFlush::~BackgroundFlush() {
  if (running_.valid()) running_.wait();
}

Status BackgroundFlush::wait() {
  if (!running_.valid()) return flush_kept_copies(staged_);
  return running_.get();
}

}  // namespace ferrylo::storage
