#include "storage/item_writes.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "model/capture.h"
#include "model/json_forms.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "storage/blobs.h"
#include "storage/items.h"
#include "storage/pairing.h"
#include "storage/sync_log.h"
#include "util/base64.h"
#include "util/random.h"
#include "util/sha256.h"
#include "util/utf8.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;
using model::StoredItem;

// Writes a new note file under "notes" and gives its content_ref. The name is new, so nothing
// refers to the file before its row is written: no lock is needed. The temporary file lies in
// "staging", where the sweep looks for leftovers without listing every note.
Result<std::string> write_note(const Storage& storage, std::string_view text) {
  std::string content_ref = new_content_ref("notes", "txt");
  if (auto made = platform::create_dir_all(storage.root / "notes"); !made) {
    return util::fail(
        platform::path_error("create the notes folder", storage.root / "notes", made.error()));
  }
  TRY_ASSIGN(const auto path, resolve_content_path(storage, content_ref));
  if (auto written =
          platform::write_file_atomic(path, text, platform::PRIVATE_FILE_MODE, storage.staging_dir);
      !written) {
    return util::fail(owned_file_failure(storage.root, written.error()));
  }
  return content_ref;
}

std::optional<std::string> preview_of(std::string_view text) {
  return std::string(util::scalar_prefix(text, TEXT_PREVIEW_CHARS));
}

// Under the write lock: the row and its log entry, nothing more.
Status record_upsert(const Storage& storage, const StoredItem& item) {
  TRY_STATUS(upsert_item(*storage.db, item));
  return append_sync_log(*storage.log_db, SYNC_OP_UPSERT, item.id, model::item_to_json_value(item));
}

// The row of an item whose note file holds `text` and was just written, then its view, built
// from the text in hand once the lock is released. When no row came to refer to the note (the
// lock failed or its wait was cancelled, or the row could not be written), the note goes again:
// "notes" is never swept, so nothing else would remove it. A relay item that another pull stored
// while this one wrote its note is kept as that pull stored it, and this note goes.
Result<ItemView> record_note_item(const Storage& storage, StoredItem item, std::string_view text,
                                  bool from_relay) {
  const auto remove_note = [&] {
    if (const auto file = content_path(storage, item.content_ref)) ::unlink(file->c_str());
  };
  const auto drop_note = [&](StorageError error) -> Result<ItemView> {
    remove_note();
    return std::unexpected(std::move(error));
  };
  {
    auto guard = storage.write_lock.acquire();
    if (!guard) return drop_note(std::move(guard).error());
    if (from_relay) {
      auto stored = get_item(*storage.db, item.id);
      if (!stored) return drop_note(std::move(stored).error());
      if (*stored) {
        remove_note();
        return to_item_view(storage, std::move(**stored), NoteText::Leave);
      }
    }
    if (auto written = upsert_item(*storage.db, item); !written) {
      return drop_note(std::move(written).error());
    }
    TRY_STATUS(
        append_sync_log(*storage.log_db, SYNC_OP_UPSERT, item.id, model::item_to_json_value(item)));
  }
  ItemView view = to_item_view(storage, std::move(item), NoteText::Leave);
  if (util::is_valid_utf8(text)) view.text_content = std::string(text);
  return view;
}

// A relay file's bytes, decoded and checked, on their way to the blob store: written to a flushed
// file in "staging" before the lock is taken, unless that blob is already there.
struct RelayBlob {
  std::string name;  // the blob's file name
  std::string bytes;
  std::optional<platform::OwnedFile> staged;

  // When the blob will not be placed: the staged file goes at once rather than at a later sweep.
  void drop() {
    if (staged) ::unlink(staged->path.c_str());
    staged.reset();
  }
};

// Decodes and checks a relay file's bytes, then stages them unless their blob exists. Every
// check runs before anything is written.
Result<RelayBlob> prepare_relay_blob(const Storage& storage,
                                     const model::RelayItemPayload& payload) {
  if (!payload.bytes_b64) {
    return util::fail_message(fmt::format("Relay item {} is missing file bytes", payload.id));
  }
  auto bytes = util::base64_decode(*payload.bytes_b64);
  if (!bytes) {
    return util::fail_message(
        fmt::format("Invalid relay payload encoding for item {}", payload.id));
  }
  if (payload.size_bytes && *payload.size_bytes >= 0 &&
      static_cast<uint64_t>(*payload.size_bytes) != bytes->size()) {
    return util::fail_message(fmt::format("Relay payload size mismatch for item {}", payload.id));
  }
  const std::string digest = util::sha256_hex(*bytes);
  // The row keeps the relay's digest text, so it must describe these bytes; an empty text is
  // a digest that matches nothing.
  if (payload.sha256 && !util::ascii_iequals(*payload.sha256, digest)) {
    return util::fail_message(fmt::format("Relay payload digest mismatch for item {}", payload.id));
  }

  RelayBlob blob;
  blob.name =
      blob_file_name(digest, payload.name ? peer_name_extension(*payload.name) : std::nullopt);
  struct stat st {};
  if (::stat((storage.blobs_dir / blob.name).c_str(), &st) != 0) {
    if (auto made = platform::create_dir_all(storage.staging_dir); !made) {
      return util::fail(
          platform::path_error("create the staging folder", storage.staging_dir, made.error()));
    }
    auto staged = platform::write_temporary_file(storage.staging_dir, blob.name, *bytes);
    if (!staged) return util::fail(owned_file_failure(storage.root, staged.error()));
    blob.staged = std::move(*staged);
  }
  blob.bytes = std::move(*bytes);
  return blob;
}

// Under the write lock: makes sure the blob exists and gives its content_ref. The staged file is
// renamed onto it (a whole file under the digest name, which every later store trusts), or
// dropped when the blob appeared meanwhile; a blob deleted since it was seen is written anew.
Result<std::string> place_relay_blob(const Storage& storage, RelayBlob& blob) {
  const fs::path target = storage.blobs_dir / blob.name;
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (blob.staged) {
    const int moved = exists ? 0 : ::rename(blob.staged->path.c_str(), target.c_str());
    const int err = errno;
    if (exists || moved != 0) ::unlink(blob.staged->path.c_str());
    blob.staged.reset();
    if (moved != 0) return util::fail(platform::path_error("store the blob", target, err));
  } else if (!exists) {
    if (auto written = platform::write_file_atomic(target, blob.bytes, platform::PRIVATE_FILE_MODE,
                                                   storage.staging_dir);
        !written) {
      return util::fail(owned_file_failure(storage.root, written.error()));
    }
  }
  return "blobs/" + blob.name;
}

}  // namespace

Status delete_item(const Storage& storage, std::string_view id) {
  TRY_ASSIGN(const auto pairing, load_or_create_pairing(*storage.db));
  TRY_ASSIGN(const auto guard, storage.write_lock.acquire());
  TRY_ASSIGN(const auto item, get_item(*storage.db, id));
  if (!item) return {};
  TRY_ASSIGN(const int64_t sharing, count_items_with_content_ref(*storage.db, item->content_ref));
  TRY_STATUS(delete_item_row(*storage.db, id));
  util::JsonValue payload = util::JsonValue::object();
  payload["item_id"] = item->id;
  payload["device_id"] = pairing.device_id;
  TRY_STATUS(append_sync_log(*storage.log_db, SYNC_OP_DELETE, item->id, payload));
  if (sharing < 2) {
    // Already missing, or refused as leaving the root: either way there is nothing to remove.
    if (const auto file = content_path(storage, item->content_ref)) ::unlink(file->c_str());
  }
  return {};
}

Result<ItemView> save_text_note(const Storage& storage, std::string_view text) {
  if (!util::is_valid_utf8(text)) return util::fail_message("Note text is not valid UTF-8.");
  TRY_ASSIGN(const auto pairing, load_or_create_pairing(*storage.db));
  StoredItem item;
  item.id = util::new_uuid_v4();
  TRY_ASSIGN(item.content_ref, write_note(storage, text));
  const util::UtcTime now = util::utc_now();
  item.item_type = model::ItemType::Text;
  item.created_at = now;
  item.updated_at = now;
  item.device_id = pairing.device_id;
  item.name = "Pasted text";
  item.mime_type = "text/plain";
  item.size_bytes = static_cast<int64_t>(text.size());
  item.text_preview = preview_of(text);
  item.intent_state = model::IntentState::Captured;
  model::CaptureContext capture;
  capture.provenance = model::TrustProvenance::Local;
  capture.source_kind = model::SourceKind::Composer;
  model::apply_capture_context(item, capture);
  return record_note_item(storage, std::move(item), text, false);
}

Result<ItemView> store_relay_item(const Storage& storage, const model::RelayItemPayload& payload) {
  StoredItem item;
  std::optional<RelayBlob> blob;
  if (payload.type == model::ItemType::Text) {
    TRY_ASSIGN(item.content_ref, write_note(storage, payload.text_content.value_or("")));
  } else {
    TRY_ASSIGN(blob, prepare_relay_blob(storage, payload));
  }
  item.id = payload.id;
  item.item_type = payload.type;
  item.created_at = payload.updated_at;
  item.updated_at = payload.updated_at;
  item.device_id = payload.device_id;
  item.name = payload.name;
  item.mime_type = payload.mime_type;
  item.size_bytes = payload.size_bytes;
  item.sha256 = payload.sha256;
  if (payload.text_content) item.text_preview = preview_of(*payload.text_content);
  item.source_context = payload.source_context;
  item.semantic_context = payload.semantic_context;
  item.suggested_actions = payload.suggested_actions;
  item.intent_state = payload.intent_state;
  item.trust_context = payload.trust_context;
  model::CaptureContext capture;
  capture.provenance = model::TrustProvenance::PairedDevice;
  capture.source_kind = model::SourceKind::Relay;
  model::merge_capture_context(item, capture);
  if (!blob) {
    return record_note_item(storage, std::move(item), payload.text_content.value_or(""), true);
  }
  {
    auto guard = storage.write_lock.acquire();
    if (!guard) {
      blob->drop();
      return std::unexpected(std::move(guard).error());
    }
    // Another pull may have stored it meanwhile; a pull never rewrites an item it has.
    auto stored = get_item(*storage.db, item.id);
    if (!stored || *stored) blob->drop();
    if (!stored) return std::unexpected(std::move(stored).error());
    if (*stored) return to_item_view(storage, std::move(**stored), NoteText::Leave);
    TRY_ASSIGN(item.content_ref, place_relay_blob(storage, *blob));
    TRY_STATUS(record_upsert(storage, item));
  }
  return to_item_view(storage, std::move(item));
}

}  // namespace ferrylo::storage
