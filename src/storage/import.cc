#include "storage/import.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "model/capture.h"
#include "model/json_forms.h"
#include "platform/fs.h"
#include "storage/blobs.h"
#include "storage/items.h"
#include "storage/pairing.h"
#include "storage/sandbox.h"
#include "storage/sync_log.h"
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

std::string persist_failure(const fs::path& staged) {
  return fmt::format("Unable to persist {}", platform::path_display(staged));
}

}  // namespace

std::string_view mime_type_for_extension(std::string_view extension) {
  for (const auto& entry : MIME_TABLE) {
    if (entry.extension == extension) return entry.mime_type;
  }
  return OCTET_STREAM;
}

Result<StoredItem> import_staged_file(const fs::path& blobs_dir, std::string_view device_id,
                                      const fs::path& staged, model::SourceKind kind,
                                      Connection& db, Connection& log_db,
                                      std::optional<util::FileDigest> digest) {
  const std::string file_name = staged.filename().native();
  // A name that is not UTF-8 is kept as far as it reads, its other bytes as U+FFFD; the
  // extension only counts when it is UTF-8 itself.
  std::optional<std::string> name = util::utf8_lossy(file_name);
  const auto extension = staged_extension(file_name);
  const std::string_view mime_type =
      extension ? mime_type_for_extension(util::ascii_lower(*extension)) : OCTET_STREAM;
  const model::ItemType item_type =
      mime_type.starts_with("image/") ? model::ItemType::Image : model::ItemType::File;

  auto blob = store_blob(blobs_dir, staged, extension, std::move(digest));
  if (!blob) return util::fail_message(persist_failure(staged));
  if (blob->size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return util::fail_message(persist_failure(staged));
  }
  std::string content_ref = blob_content_ref(*blob);
  const util::UtcTime now = util::utc_now();
  TRY_ASSIGN(auto found, find_item_by_content_ref(db, content_ref, device_id));

  StoredItem item;
  if (found) {
    item = std::move(*found);
  } else {
    item.id = util::new_uuid_v4();
    item.created_at = now;
    item.intent_state = model::IntentState::Captured;
  }
  item.item_type = item_type;
  item.content_ref = std::move(content_ref);
  item.updated_at = now;
  item.device_id = std::string(device_id);
  item.name = std::move(name);
  item.mime_type = std::string(mime_type);
  item.size_bytes = static_cast<int64_t>(blob->size);
  item.sha256 = std::move(blob->sha256);
  item.text_preview.reset();

  model::CaptureContext capture;
  capture.provenance = model::TrustProvenance::Local;
  capture.source_kind = kind;
  if (found) {
    model::merge_capture_context(item, capture);
  } else {
    model::apply_capture_context(item, capture);
  }

  TRY_STATUS(upsert_item(db, item));
  TRY_STATUS(append_sync_log(log_db, SYNC_OP_UPSERT, item.id, model::item_to_json_value(item)));
  return item;
}

Result<ImportedFiles> import_files(const Storage& storage, const std::vector<std::string>& paths,
                                   std::optional<model::SourceKind> kind) {
  const model::SourceKind source_kind = kind.value_or(model::SourceKind::FilePicker);
  // Copying and hashing go into a workspace of our own and need no lock, however long they
  // take; the workspace goes with `staged` on every way out of this function.
  TRY_ASSIGN(StagedImport staged,
             stage_import_sources(storage.staging_dir, storage.blobs_dir, paths));
  ImportedFiles out;
  out.skipped = std::move(staged.skipped);
  if (staged.staged.empty()) return out;
  TRY_ASSIGN(const auto pairing, load_or_create_pairing(*storage.db));

  out.views.reserve(staged.staged.size());
  for (size_t i = 0; i < staged.staged.size(); ++i) {
    const fs::path& path = staged.staged[i];
    // Placing the blob and writing its row: a delete must not count the references in between.
    TRY_ASSIGN(const auto guard, storage.write_lock.acquire());
    auto item = import_staged_file(storage.blobs_dir, pairing.device_id, path, source_kind,
                                   *storage.db, *storage.log_db, staged.digests[i]);
    if (!item) {
      return util::fail_message(fmt::format("Failed to import {}", platform::path_display(path)));
    }
    out.views.push_back(to_item_view(storage, std::move(*item)));
  }
  return out;
}

Result<ImportedFiles> import_send_paths(const Storage& storage,
                                        const std::vector<std::string>& paths) {
  ImportedFiles sent;
  for (const auto& path : paths) {
    TRY_ASSIGN(auto imported, import_files(storage, {path}));
    for (auto& view : imported.views) sent.views.push_back(std::move(view));
    for (auto& skipped : imported.skipped) sent.skipped.push_back(std::move(skipped));
  }
  return sent;
}

}  // namespace ferrylo::storage
