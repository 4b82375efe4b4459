#include "storage/import.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "model/capture.h"
#include "model/json_forms.h"
#include "platform/fs.h"
#include "storage/blobs.h"
#include "storage/device_clock.h"
#include "storage/item_writes.h"
#include "storage/items.h"
#include "storage/pairing.h"
#include "storage/placement.h"
#include "storage/sandbox.h"
#include "util/random.h"
#include "util/time.h"
#include "util/utf8.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;
using model::StoredItem;

constexpr std::string_view OCTET_STREAM = "application/octet-stream";

struct MimeEntry {
  std::string_view extension;
  std::string_view mime_type;
};

constexpr MimeEntry MIME_TABLE[] = {
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"m4v", "video/x-m4v"},
    {"avi", "video/x-msvideo"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"txt", "text/plain"},
    {"md", "text/plain"},
    {"json", "text/plain"},
    {"rs", "text/plain"},
    {"ts", "text/plain"},
    {"tsx", "text/plain"},
    {"js", "text/plain"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {model::BUNDLE_EXTENSION, model::BUNDLE_MIME_TYPE},
};

// The text after the last '.' of the staged name, where a dot that only starts the name does not
// count; none when that is not UTF-8. "notes." has the empty extension.
std::optional<std::string> staged_extension(const std::string& file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = file_name.substr(dot + 1);
  if (!util::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

}  // namespace

std::string_view mime_type_for_extension(std::string_view extension) {
  for (const auto& entry : MIME_TABLE) {
    if (entry.extension == extension) return entry.mime_type;
  }
  return OCTET_STREAM;
}

namespace {

// The row a staged copy makes with blob `content_ref`: `found`, the newest row of this device
// with that content, keeps its id, creation time, contexts and intent and gets the capture
// context merged; without one, a new item `id` is created at `now`.
StoredItem staged_row(const fs::path& staged, std::string content_ref,
                      const util::FileDigest& digest, std::optional<StoredItem> found,
                      std::string id, util::UtcTime now, std::string_view device_id,
                      model::SourceKind kind) {
  const std::string file_name = staged.filename().native();
  const auto extension = staged_extension(file_name);
  const std::string_view mime_type =
      extension ? mime_type_for_extension(util::ascii_lower(*extension)) : OCTET_STREAM;

  StoredItem item;
  const bool reused = found.has_value();
  if (reused) {
    item = std::move(*found);
  } else {
    item.id = std::move(id);
    item.created_at = now;
    item.intent_state = model::IntentState::Captured;
  }
  item.item_type = mime_type.starts_with("image/") ? model::ItemType::Image : model::ItemType::File;
  item.content_ref = std::move(content_ref);
  item.updated_at = now;
  item.device_id = std::string(device_id);
  // A name that is not UTF-8 is kept as far as it reads, its other bytes as U+FFFD; the
  // extension only counts when it is UTF-8 itself.
  item.name = util::utf8_lossy(file_name);
  item.mime_type = std::string(mime_type);
  item.size_bytes = static_cast<int64_t>(digest.size);
  item.sha256 = digest.sha256;
  item.text_preview.reset();

  model::CaptureContext capture;
  capture.provenance = model::TrustProvenance::Local;
  capture.source_kind = kind;
  if (reused) {
    model::merge_capture_context(item, capture);
  } else {
    model::apply_capture_context(item, capture);
  }
  return item;
}

}  // namespace

Result<std::vector<PlannedItem>> plan_staged_import(const Storage& storage,
                                                    const StagedImport& staged,
                                                    std::string_view device_id,
                                                    model::SourceKind kind, util::UtcTime now) {
  std::vector<PlannedItem> plans;
  plans.reserve(staged.staged.size());
  for (size_t i = 0; i < staged.staged.size(); ++i) {
    const fs::path& path = staged.staged[i];
    const util::FileDigest& digest = staged.digests[i];
    std::string content_ref = staged_content_ref(path, digest.sha256);
    PlannedItem plan{.item = {}, .reuses = std::nullopt, .kind = kind};
    // A second copy of the same content in one import is the item of the first, written again.
    const auto earlier = std::ranges::find(plans, content_ref,
                                           [](const PlannedItem& p) { return p.item.content_ref; });
    std::optional<StoredItem> found;
    if (earlier != plans.end()) {
      found = earlier->item;
    } else {
      TRY_ASSIGN(found, find_item_by_content_ref(*storage.db, content_ref, device_id));
    }
    if (found) plan.reuses = found->id;
    plan.item = staged_row(path, std::move(content_ref), digest, std::move(found),
                           util::new_uuid_v4(), now, device_id, kind);
    plans.push_back(std::move(plan));
  }
  return plans;
}

Result<ItemView> commit_planned_item(const Storage& storage, const StagedImport& staged,
                                     size_t index, const PlannedItem& plan) {
  const fs::path& path = staged.staged[index];
  const util::FileDigest& digest = staged.digests[index];
  // The user knows the file by the name they gave, not by its copy in the workspace.
  const auto failed = [&](const StorageError& cause) {
    return util::fail_message(
        fmt::format("Failed to import {}: {}", staged.sources[index], cause.text()));
  };
  // Placing the blob and writing its row: a delete must not count the references in between.
  TRY_ASSIGN(const auto guard, storage.write_lock.acquire());
  TRY_ASSIGN(const PendingPlacement placement,
             PendingPlacement::begin(storage, staged_content_ref(path, digest.sha256)));
  auto blob = store_blob(storage.blobs_dir, path, std::nullopt, digest,
                         staged.kept[index] ? Flushed::Yes : Flushed::No);
  if (!blob) {
    return failed(StorageError::message(
        fmt::format("Unable to persist it in the blob store: {}", blob.error().text())));
  }
  std::string content_ref = blob_content_ref(*blob);
  auto found = find_item_by_content_ref(*storage.db, content_ref, plan.item.device_id);
  if (!found) {
    if (blob->placed) drop_unreferenced_content(storage, content_ref);
    return failed(found.error());
  }
  const std::optional<std::string> found_id =
      *found ? std::optional<std::string>((*found)->id) : std::nullopt;
  // A reused row gets a version after its own.
  const std::optional<util::UtcTime> after_reused =
      *found ? std::optional(
                   add_nanos((*found)->updated_at, std::chrono::nanoseconds(STAMP_STEP).count()))
             : std::nullopt;
  // Another process changed the rows since the plan was made: the row is made afresh, as the
  // plan would be made now, and the push finds its bytes missing from the relay and sends them.
  const bool as_planned = found_id == plan.reuses && content_ref == plan.item.content_ref;
  // The planned time stands unless something seen since lies after it.
  auto stamp = stamp_change(*storage.db, after_reused,
                            as_planned ? std::optional(plan.item.updated_at) : std::nullopt);
  if (!stamp) {
    if (blob->placed) drop_unreferenced_content(storage, content_ref);
    return failed(stamp.error());
  }
  StoredItem item = staged_row(path, std::move(content_ref), digest, std::move(*found),
                               as_planned ? plan.item.id : util::new_uuid_v4(), *stamp,
                               plan.item.device_id, plan.kind);
  if (auto written = record_item_with_blob(storage, item, blob->placed); !written) {
    return failed(written.error());
  }
  return to_item_view(storage, std::move(item));
}

Result<ImportedFiles> import_files(const Storage& storage, const std::vector<std::string>& paths,
                                   std::optional<model::SourceKind> kind) {
  // Copying and hashing go into a workspace of our own and need no lock, however long they
  // take; the workspace goes with `staged` on every way out of this function.
  TRY_ASSIGN(const StagedImport staged,
             stage_import_sources(storage.staging_dir, storage.blobs_dir, paths));
  if (staged.failure) return util::fail(*staged.failure);
  ImportedFiles out;
  out.skipped = staged.skipped;
  if (staged.staged.empty()) return out;
  TRY_STATUS(flush_kept_copies(staged));
  TRY_ASSIGN(const auto pairing, load_or_create_pairing(*storage.db));
  TRY_ASSIGN(const util::UtcTime now, device_now(*storage.db));
  TRY_ASSIGN(const auto plans,
             plan_staged_import(storage, staged, pairing.device_id,
                                kind.value_or(model::SourceKind::FilePicker), now));
  out.views.reserve(plans.size());
  for (size_t i = 0; i < plans.size(); ++i) {
    TRY_ASSIGN(ItemView view, commit_planned_item(storage, staged, i, plans[i]));
    out.views.push_back(std::move(view));
  }
  return out;
}

}  // namespace ferrylo::storage
