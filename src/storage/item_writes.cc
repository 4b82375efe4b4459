#include "storage/item_writes.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "model/capture.h"
#include "model/json_forms.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "storage/blobs.h"
#include "storage/device_clock.h"
#include "storage/items.h"
#include "storage/pairing.h"
#include "storage/placement.h"
#include "storage/relay_blobs.h"
#include "storage/sqlite.h"
#include "storage/sync_log.h"
#include "util/base64.h"
#include "util/random.h"
#include "util/sha256.h"
#include "util/utf8.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;
using model::StoredItem;

// A new note's text in a flushed file of its own in "staging", before the lock is taken: a run
// killed before the note is stored leaves it only there, where the next start sweeps it.
Result<platform::OwnedFile> stage_note(const Storage& storage, std::string_view content_ref,
                                       std::string_view text) {
  if (auto made = platform::create_dir_all(storage.staging_dir); !made) {
    return util::fail(
        platform::path_error("create the staging folder", storage.staging_dir, made.error()));
  }
  const std::string name = fs::path(content_ref).filename().string();
  auto staged = platform::write_temporary_file(storage.staging_dir, name, text);
  if (!staged) return util::fail(owned_file_failure(storage.root, staged.error()));
  return std::move(*staged);
}

std::optional<std::string> preview_of(std::string_view text) {
  return std::string(util::scalar_prefix(text, TEXT_PREVIEW_CHARS));
}

// The row of a note item whose text was staged in `staged`, then its view, built from the text in
// hand once the lock is released. Under the lock the note is moved into "notes" and its row
// written; when the row cannot be written the note goes again, and when the lock fails or its
// wait is cancelled the staged file goes, so no note is left that no row names. A relay item
// that another pull stored meanwhile is kept as that pull stored it.
Result<ItemView> record_note_item(const Storage& storage, StoredItem item,
                                  platform::OwnedFile staged, std::string_view text,
                                  bool from_relay) {
  const auto drop_staged = [&](StorageError error) -> Result<ItemView> {
    ::unlink(staged.path.c_str());
    return std::unexpected(std::move(error));
  };
  {
    auto guard = storage.write_lock.acquire();
    if (!guard) return drop_staged(std::move(guard).error());
    if (from_relay) {
      auto stored = check_pulled_record(storage, item.id, item.updated_at);
      if (!stored) return drop_staged(std::move(stored).error());
      if (*stored) {
        ::unlink(staged.path.c_str());
        return to_item_view(storage, std::move(**stored), NoteText::Leave);
      }
    } else {
      auto stamp = stamp_change(*storage.db, std::nullopt, item.updated_at);
      if (!stamp) return drop_staged(std::move(stamp).error());
      item.updated_at = *stamp;
    }
    auto path = resolve_content_path(storage, item.content_ref);
    if (!path) return drop_staged(std::move(path).error());
    if (auto made = platform::create_dir_all(path->parent_path()); !made) {
      return drop_staged(
          platform::path_error("create the notes folder", path->parent_path(), made.error()));
    }
    auto placement = PendingPlacement::begin(storage, item.content_ref);
    if (!placement) return drop_staged(std::move(placement).error());
    if (::rename(staged.path.c_str(), path->c_str()) != 0) {
      return drop_staged(platform::path_error("store the note", *path, errno));
    }
    // The name is on disk before the row that names it.
    if (auto synced = platform::sync_directory(path->parent_path()); !synced) {
      ::unlink(path->c_str());
      return util::fail(
          platform::path_error("flush the notes folder", path->parent_path(), synced.error()));
    }
    if (auto written = record_item_upsert(storage, item); !written) {
      ::unlink(path->c_str());
      return std::unexpected(std::move(written).error());
    }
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

// Under the write lock: makes sure the blob exists and gives its content_ref, and in `placed`
// whether it was put there now. The staged file is renamed onto it (a whole file under the
// digest name, which every later store trusts), or dropped when the blob appeared meanwhile; a
// blob deleted since it was seen is written anew.
Result<std::string> place_relay_blob(const Storage& storage, RelayBlob& blob, bool& placed) {
  const fs::path target = storage.blobs_dir / blob.name;
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  placed = false;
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
  placed = !exists;
  // The name is on disk before the row that names it.
  if (!placed) return "blobs/" + blob.name;
  if (auto synced = platform::sync_directory(storage.blobs_dir); !synced) {
    ::unlink(target.c_str());
    placed = false;
    return util::fail(
        platform::path_error("flush the blobs folder", storage.blobs_dir, synced.error()));
  }
  return "blobs/" + blob.name;
}

}  // namespace

void drop_unreferenced_content(const Storage& storage, std::string_view content_ref) {
  // A failure to tell leaves the file: a stray blob is better than a row without one.
  const auto sharing = count_items_with_content_ref(*storage.db, content_ref);
  if (!sharing || *sharing > 0) return;
  if (const auto file = content_path(storage, content_ref)) ::unlink(file->c_str());
}

Status record_item_upsert(const Storage& storage, const StoredItem& item) {
  const util::JsonValue payload = model::item_to_json_value(item);
  auto db = storage.db->lock();
  TRY_ASSIGN(auto transaction, sql::Transaction::begin(db.get()));
  TRY_STATUS(upsert_item(db, item));
  TRY_STATUS(append_sync_log(db, SYNC_OP_UPSERT, item.id, payload));
  return transaction.commit();
}

Status record_item_with_blob(const Storage& storage, const StoredItem& item, bool blob_placed) {
  auto written = record_item_upsert(storage, item);
  if (!written && blob_placed) drop_unreferenced_content(storage, item.content_ref);
  return written;
}

bool is_outranked_by_deletion(const StorageError& error) {
  return error.kind() == StorageError::Kind::Message && error.text() == OUTRANKED_BY_DELETION;
}

Result<std::optional<StoredItem>> check_pulled_record(const Storage& storage, std::string_view id,
                                                      util::UtcTime updated_at) {
  TRY_ASSIGN(auto stored, get_item(*storage.db, id));
  if (stored) return stored;
  // Asked again here, though the pull asked when it read the record: another pull may have
  // applied a deletion while this one fetched the bytes.
  TRY_ASSIGN(const auto deleted_at, latest_deletion(*storage.db, id));
  if (deleted_at && !(updated_at > *deleted_at)) {
    return util::fail_message(std::string(OUTRANKED_BY_DELETION));
  }
  return std::optional<StoredItem>();
}

Result<bool> delete_item(const Storage& storage, std::string_view id,
                         std::optional<util::UtcTime> deleted_at) {
  TRY_ASSIGN(const auto pairing, load_or_create_pairing(*storage.db));
  TRY_ASSIGN(const auto guard, storage.write_lock.acquire());
  TRY_ASSIGN(const auto item, get_item(*storage.db, id));
  if (!item) return false;
  // A deletion made elsewhere that is older than the version stored here: the item came back
  // after it (sent again, or a later record pulled), and that version wins.
  if (deleted_at && *deleted_at < item->updated_at) return false;
  TRY_ASSIGN(const int64_t sharing, count_items_with_content_ref(*storage.db, item->content_ref));
  util::JsonValue payload = util::JsonValue::object();
  payload["item_id"] = item->id;
  payload["device_id"] = pairing.device_id;
  {
    // The row goes with its entry or not at all: a deletion that no tombstone carries would
    // come back with the next pull.
    auto db = storage.db->lock();
    util::UtcTime at;
    if (deleted_at) {
      at = *deleted_at;
    } else {
      TRY_ASSIGN(at, stamp_change(db, item->updated_at));
    }
    TRY_ASSIGN(auto transaction, sql::Transaction::begin(db.get()));
    TRY_STATUS(delete_item_row(db, id));
    TRY_STATUS(append_sync_log(db, SYNC_OP_DELETE, item->id, payload, at));
    TRY_STATUS(forget_relay_blobs(db, item->id));
    TRY_STATUS(transaction.commit());
  }
  if (sharing < 2) {
    // Already missing, or refused as leaving the root: either way there is nothing to remove.
    if (const auto file = content_path(storage, item->content_ref)) ::unlink(file->c_str());
  }
  return true;
}

Result<ItemView> save_text_note(const Storage& storage, std::string_view text) {
  if (!util::is_valid_utf8(text)) return util::fail_message("Note text is not valid UTF-8.");
  TRY_ASSIGN(const auto pairing, load_or_create_pairing(*storage.db));
  StoredItem item;
  // Stamped again under the lock, where it must still lie after every time seen.
  TRY_ASSIGN(const util::UtcTime now, device_now(*storage.db));
  item.id = util::new_uuid_v4();
  item.content_ref = new_content_ref("notes", "txt");
  TRY_ASSIGN(platform::OwnedFile staged, stage_note(storage, item.content_ref, text));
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
  return record_note_item(storage, std::move(item), std::move(staged), text, false);
}

Result<ItemView> store_relay_item(const Storage& storage, const model::RelayItemPayload& payload) {
  StoredItem item;
  std::optional<RelayBlob> blob;
  std::optional<platform::OwnedFile> note;
  if (payload.type == model::ItemType::Text) {
    item.content_ref = new_content_ref("notes", "txt");
    TRY_ASSIGN(note, stage_note(storage, item.content_ref, payload.text_content.value_or("")));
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
  if (note) {
    return record_note_item(storage, std::move(item), std::move(*note),
                            payload.text_content.value_or(""), true);
  }
  {
    auto guard = storage.write_lock.acquire();
    if (!guard) {
      blob->drop();
      return std::unexpected(std::move(guard).error());
    }
    // Another pull may have stored it meanwhile (a pull never rewrites an item it has), or
    // applied a deletion that outranks it.
    auto stored = check_pulled_record(storage, item.id, item.updated_at);
    if (!stored || *stored) blob->drop();
    if (!stored) return std::unexpected(std::move(stored).error());
    if (*stored) return to_item_view(storage, std::move(**stored), NoteText::Leave);
    auto placement = PendingPlacement::begin(storage, "blobs/" + blob->name);
    if (!placement) {
      blob->drop();
      return std::unexpected(std::move(placement).error());
    }
    bool placed = false;
    TRY_ASSIGN(item.content_ref, place_relay_blob(storage, *blob, placed));
    TRY_STATUS(record_item_with_blob(storage, item, placed));
  }
  return to_item_view(storage, std::move(item));
}

}  // namespace ferrylo::storage
