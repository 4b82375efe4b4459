#pragma once

#include <optional>
#include <string_view>

#include "platform/fs.h"
#include "storage/storage.h"
#include "util/error.h"

// A file moved into "notes" or "blobs" ahead of the row that names it. A run killed between the
// move and the row's commit would leave a file that no row names, in folders no start lists (they
// grow with the store's history), so the move is first written down in a marker of its own in
// "staging", held by its run, and the marker goes once the row is committed or the file gone
// again. A later start settles the markers of killed runs.
namespace ferrylo::storage {

// Markers in "staging": "place-<uuid>", holding the content_ref of the file being placed.
inline constexpr std::string_view PLACEMENT_PREFIX = "place-";

class PendingPlacement {
 public:
  // Writes the marker of `content_ref` before its file is moved into place; the caller holds the
  // write lock, and keeps this until the row naming the file is committed, or has failed.
  static Result<PendingPlacement> begin(const Storage& storage, std::string_view content_ref);

  PendingPlacement(PendingPlacement&& other) noexcept = default;
  PendingPlacement& operator=(PendingPlacement&&) = delete;
  PendingPlacement(const PendingPlacement&) = delete;
  ~PendingPlacement();

 private:
  explicit PendingPlacement(platform::OwnedFile marker) : marker_(std::move(marker)) {}
  std::optional<platform::OwnedFile> marker_;
};

// For every marker that no running process holds: removes the file it names unless a row names
// it, then the marker. Done under the write lock and only when it is free at once; the markers
// of a busy moment wait for the next start. Every failure is ignored.
void settle_placements(const Storage& storage);

}  // namespace ferrylo::storage
