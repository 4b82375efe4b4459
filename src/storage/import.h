#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/enums.h"
#include "model/stored_item.h"
#include "storage/connection.h"
#include "storage/item_view.h"
#include "storage/sandbox.h"
#include "storage/storage.h"
#include "util/error.h"
#include "util/sha256.h"

// Turning files named by the user into image and file items: sandbox copy, blob, row, log.
namespace ferrylo::storage {

// The MIME type of a lower-cased extension; "application/octet-stream" for any other.
std::string_view mime_type_for_extension(std::string_view extension);

// Stores one staged copy as an item of `device_id`: its blob (moving the copy into "blobs"), then
// the row, reusing the newest row of this device with the same content reference (its id,
// creation time, contexts and intent stay; the capture context is merged), then an "upsert"
// sync-log entry. Gives the item as written; a blob that cannot be stored gives "Unable to
// persist {}". `digest` is the staged copy's, when it was hashed as it was written.
Result<model::StoredItem> import_staged_file(const std::filesystem::path& blobs_dir,
                                             std::string_view device_id,
                                             const std::filesystem::path& staged,
                                             model::SourceKind kind, Connection& db,
                                             Connection& log_db,
                                             std::optional<util::FileDigest> digest = std::nullopt);

// What an import made of its paths: one view per imported path, in order, and the paths that
// the sandbox would not take, in order, with the reason.
struct ImportedFiles {
  std::vector<ItemView> views;
  std::vector<SkippedSource> skipped;
};

// Stages `paths` in a workspace of its own, then imports each staged copy under the store's
// write lock (taken here, only for placing the blob and writing the rows). A source that cannot
// be read (missing, unreadable, not a regular file, inside staging) is skipped and recorded; a
// copy that fails ends it with the sandbox's message, and a staged file that cannot be stored
// with "Failed to import {}". Items stored before a failure stay. The workspace is removed on
// every way out. `kind` defaults to file_picker.
Result<ImportedFiles> import_files(const Storage& storage, const std::vector<std::string>& paths,
                                   std::optional<model::SourceKind> kind = std::nullopt);

// The storage side of `send`: import_files for each path on its own, in order, gathering the
// views and the skipped paths. The first failure ends it; the items of earlier paths stay stored.
Result<ImportedFiles> import_send_paths(const Storage& storage,
                                        const std::vector<std::string>& paths);

}  // namespace ferrylo::storage
