#include "storage/placement.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os_error.h"
#include "storage/items.h"

namespace ferrylo::storage {
namespace {

// A content_ref is a short relative path; anything longer is not one of ours.
constexpr size_t MAX_MARKER_BYTES = 4096;

bool placed_by_us(std::string_view content_ref) {
  return content_ref.starts_with("notes/") || content_ref.starts_with("blobs/");
}

std::string read_marker(int fd) {
  std::string text(MAX_MARKER_BYTES + 1, '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  return done > MAX_MARKER_BYTES ? std::string() : text;
}

}  // namespace

Result<PendingPlacement> PendingPlacement::begin(const Storage& storage,
                                                 std::string_view content_ref) {
  if (auto made = platform::create_dir_all(storage.staging_dir); !made) {
    return util::fail(
        platform::path_error("create the staging folder", storage.staging_dir, made.error()));
  }
  // Unflushed: it guards against a killed run, whose written bytes the system keeps.
  auto marker = platform::create_owned_file(
      storage.staging_dir, [] { return platform::unique_name(PLACEMENT_PREFIX, ""); });
  if (!marker) return util::fail(owned_file_failure(storage.root, marker.error()));
  if (auto written = platform::write_all(marker->fd.get(), content_ref); !written) {
    ::unlink(marker->path.c_str());
    return util::fail(platform::path_error("write", marker->path, written.error()));
  }
  return PendingPlacement(std::move(*marker));
}

PendingPlacement::~PendingPlacement() {
  if (marker_) ::unlink(marker_->path.c_str());
}

void settle_placements(const Storage& storage) {
  auto names = platform::list_dir_names(storage.staging_dir);
  if (!names) return;
  std::optional<StoreWriteLock::Guard> guard;
  for (const auto& name : *names) {
    if (!name.starts_with(PLACEMENT_PREFIX)) continue;
    // Taken only when there is something to settle; a holder elsewhere may be placing the very
    // file a marker names, so nothing is decided without the lock.
    if (!guard) {
      auto taken = storage.write_lock.try_acquire();
      if (!taken || !*taken) return;
      guard.emplace(std::move(**taken));
    }
    const auto path = storage.staging_dir / name;
    const auto fd = platform::open_if_unowned(path);
    if (!fd) continue;
    const std::string content_ref = read_marker(fd->get());
    if (placed_by_us(content_ref)) {
      const auto file = content_path(storage, content_ref);
      const auto named = count_items_with_content_ref(*storage.db, content_ref);
      // A failure to tell leaves the file: a stray file is better than a row without one.
      if (file && named && *named == 0) ::unlink(file->c_str());
    }
    ::unlink(path.c_str());
  }
}

}  // namespace ferrylo::storage
