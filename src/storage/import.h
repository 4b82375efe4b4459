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
#include "util/time.h"

// Turning files named by the user into image and file items: sandbox copy, blob, row, log.
namespace ferrylo::storage {

// The MIME type of a lower-cased extension; "application/octet-stream" for any other.
std::string_view mime_type_for_extension(std::string_view extension);

// The row a staged copy will get, fixed before anything is stored, so that its blob can be sent
// to the relay while the copy is still on its way to disk: what the import would write now.
struct PlannedItem {
  model::StoredItem item;
  // The row the item reuses: the newest row of this device with the same content (or the
  // planned item of an earlier copy of the same content), which the store must still have when
  // the item is written; none for a new item, where the store must still have no such row.
  std::optional<std::string> reuses;
  model::SourceKind kind = model::SourceKind::FilePicker;
};

// Plans each copy of `staged` as an item of `device_id`, reading the store without its lock: a
// reused row keeps its id, creation time, contexts and intent and gets the capture context
// merged, a new item gets a new id and a fresh capture context; every one is updated at `now`.
Result<std::vector<PlannedItem>> plan_staged_import(const Storage& storage,
                                                    const StagedImport& staged,
                                                    std::string_view device_id,
                                                    model::SourceKind kind, util::UtcTime now);

// Stores copy `index` of `staged`, which must be on disk if it is kept, under the store's write
// lock (taken here, for placing the blob and writing the rows only): its blob (moving the copy
// into "blobs"), then the row and its "upsert" sync-log entry in one transaction, taking the
// blob away again when it was placed for a row that could not be written. The row is the
// planned one when the store still finds what the plan found; otherwise another process changed
// the rows meanwhile and the row is made afresh as the plan would be made now (a reused row's
// id, else a new one). Its time is the plan's unless a time seen since lies after it (see
// stamp_change), and a reused row's is after the row's own. Failures: a lock that fails with its
// own text, else "Failed to import {path as the user gave it}: {cause}", the cause of a blob that
// cannot be stored being "Unable to persist it in the blob store: {cause}".
Result<ItemView> commit_planned_item(const Storage& storage, const StagedImport& staged,
                                     size_t index, const PlannedItem& plan);

// What an import made of its paths: one view per imported path, in order, and the paths that
// the sandbox would not take, in order, with the reason.
struct ImportedFiles {
  std::vector<ItemView> views;
  std::vector<SkippedSource> skipped;
};

// Stages `paths` in a workspace of its own, flushes the copies that are kept, then stores each
// as commit_planned_item does. A source that cannot be read (missing, unreadable, not a regular
// file, inside staging) is skipped and recorded; a copy that fails ends it with the sandbox's
// message before anything is stored. Items stored before a later failure stay. The workspace is
// removed on every way out. `kind` defaults to file_picker.
Result<ImportedFiles> import_files(const Storage& storage, const std::vector<std::string>& paths,
                                   std::optional<model::SourceKind> kind = std::nullopt);

}  // namespace ferrylo::storage
