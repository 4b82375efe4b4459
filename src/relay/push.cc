#include "relay/push.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "model/json_forms.h"
#include "platform/fs.h"
#include "relay/held_blobs.h"
#include "relay/http_client.h"
#include "relay/json_request.h"
#include "relay/push_body.h"
#include "relay/query.h"
#include "relay/registration.h"
#include "relay/relay_listing.h"
#include "relay/upload.h"
#include "storage/items.h"
#include "storage/pairing.h"
#include "storage/storage.h"
#include "storage/sync_log.h"
#include "storage/upload_lock.h"
#include "util/base64.h"
#include "util/utf8.h"

namespace ferrylo::relay {
namespace {

using model::RelayItemPayload;

bool inline_eligible(const model::StoredItem& item) {
  return item.item_type == model::ItemType::Image &&
         (!item.mime_type || item.mime_type->starts_with("image/")) && item.size_bytes &&
         *item.size_bytes >= 1 && *item.size_bytes <= INLINE_IMAGE_LIMIT;
}

// A note's whole text; when it cannot be read or is not UTF-8, why, naming the file.
Result<std::string> read_note_text(const storage::Storage& store, std::string_view content_ref) {
  TRY_ASSIGN(const auto path, storage::resolve_content_path(store, content_ref));
  const auto failed = [&](std::string_view cause) {
    return util::fail(StorageError::io(
        fmt::format("its note file {} cannot be read: {}", platform::path_display(path), cause)));
  };
  auto text = platform::read_file(path);
  if (!text) return failed(StorageError::io_errno(text.error()).text());
  if (!util::is_valid_utf8(*text)) return failed("stream did not contain valid UTF-8");
  return std::move(*text);
}

// The length of a note's file, which its JSON text is never shorter than; 0 when unknown.
uint64_t note_file_length(const storage::Storage& store, std::string_view content_ref) {
  struct stat st {};
  const auto path = storage::content_path(store, content_ref);
  if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// An image's bytes as Base64, or none when they are unreadable or could not fit the budget
// left; the file is read only when its length allows it to fit.
std::optional<std::string> read_inline_file(const std::filesystem::path& path,
                                            uint64_t budget_left) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      util::base64_encoded_len(static_cast<size_t>(st.st_size)) > budget_left) {
    return std::nullopt;
  }
  auto bytes = platform::read_file(path);
  if (!bytes) return std::nullopt;
  return util::base64_encode(*bytes);
}

std::optional<std::string> read_inline_bytes(const storage::Storage& store,
                                             std::string_view content_ref, uint64_t budget_left) {
  const auto path = storage::content_path(store, content_ref);
  if (!path) return std::nullopt;
  return read_inline_file(*path, budget_left);
}

// The payload of a live record, without what it carries from files.
RelayItemPayload live_payload(const model::StoredItem& item) {
  RelayItemPayload p;
  p.id = item.id;
  p.type = item.item_type;
  p.name = item.name;
  p.mime_type = item.mime_type;
  p.size_bytes = item.size_bytes;
  p.sha256 = item.sha256;
  p.updated_at = item.updated_at;
  p.device_id = item.device_id;
  p.deleted = false;
  p.source_context = item.source_context;
  p.semantic_context = item.semantic_context;
  p.suggested_actions = item.suggested_actions;
  p.intent_state = item.intent_state;
  p.trust_context = item.trust_context;
  return p;
}

RelayItemPayload tombstone_payload(const storage::DeleteTombstone& entry) {
  RelayItemPayload p;
  p.id = entry.item_id;
  p.type = model::ItemType::Text;
  p.updated_at = entry.updated_at;
  p.device_id = entry.device_id;
  p.deleted = true;
  p.intent_state = model::IntentState::Revoked;
  return p;
}

// The stored items and the logged deletions as one stream, newest first; at one time a live
// item comes before a deletion. The deletions are read from the log a page at a time, only as
// far as the stream is read, so a long log costs what the body takes of it.
class RecordStream {
 public:
  using Record = std::variant<model::StoredItem, storage::DeleteTombstone>;

  RecordStream(storage::Connection& db, std::vector<model::StoredItem> stored)
      : stored_(std::move(stored)), deletions_(db) {
    std::ranges::stable_sort(stored_, std::ranges::greater{}, &model::StoredItem::updated_at);
  }

  Result<std::optional<Record>> next() {
    if (!dead_read_) {
      TRY_ASSIGN(dead_, deletions_.next());
      dead_read_ = true;
    }
    const bool live_left = live_ < stored_.size();
    if (live_left && (!dead_ || !(dead_->updated_at > stored_[live_].updated_at))) {
      return Record(std::move(stored_[live_++]));
    }
    if (!dead_) return std::nullopt;
    dead_read_ = false;
    return Record(std::move(*dead_));
  }

 private:
  std::vector<model::StoredItem> stored_;
  size_t live_ = 0;
  storage::DeleteTombstoneCursor deletions_;
  std::optional<storage::DeleteTombstone> dead_;
  bool dead_read_ = false;
};

}  // namespace

util::JsonValue relay_outcome_json(const RelayPushOutcome& outcome) {
  return util::JsonValue{{"remote_paired", outcome.remote_paired},
                         {"snapshot_pushed", outcome.snapshot_pushed}};
}

namespace {

std::string item_label(const RelayPushOutcome::LeftOut& item) {
  return item.name ? fmt::format("{} ({})", *item.name, item.id) : item.id;
}

std::string deleted_text(const RelayPushOutcome& outcome) {
  if (outcome.deleted.size() == 1) {
    return fmt::format(
        "Item {} was deleted by another Ferrylo process before it could be shared; it is no "
        "longer stored on this device.",
        item_label(outcome.deleted.front()));
  }
  return fmt::format(
      "{} of {} items were deleted by another Ferrylo process before they could be shared; they "
      "are no longer stored on this device.",
      outcome.deleted.size(), outcome.passed.size());
}

std::string left_out_text(const RelayPushOutcome& outcome) {
  if (outcome.left_out.size() == 1) {
    return fmt::format(
        "Item {} was left out of the relay push: its record does not fit the {} KB push body. "
        "It stays stored on this device only.",
        item_label(outcome.left_out.front()), PUSH_BODY_CAP / 1024);
  }
  return fmt::format(
      "{} of {} items were left out of the relay push: their records do not fit the {} KB push "
      "body. They stay stored on this device only.",
      outcome.left_out.size(), outcome.passed.size(), PUSH_BODY_CAP / 1024);
}

std::string unsent_line(const RelayPushOutcome::LeftOut& item) {
  return fmt::format("Item {} was left out of the relay push: {}.", item_label(item), item.reason);
}

std::string superseded_line(const RelayPushOutcome::LeftOut& item) {
  return fmt::format("Item {} was not shared: {}.", item_label(item), item.reason);
}

bool was_passed(const RelayPushOutcome& outcome, const std::string& id) {
  return std::ranges::find(outcome.passed, id) != outcome.passed.end();
}

}  // namespace

Status left_out_failure(const RelayPushOutcome& outcome) {
  std::vector<std::string> parts;
  if (!outcome.deleted.empty()) parts.push_back(deleted_text(outcome));
  if (!outcome.left_out.empty()) parts.push_back(left_out_text(outcome));
  for (const auto& item : outcome.superseded) parts.push_back(superseded_line(item));
  bool unsent = false;
  for (const auto& item : outcome.unsent) {
    if (!was_passed(outcome, item.id)) continue;
    parts.push_back(unsent_line(item));
    unsent = true;
  }
  if (parts.empty()) return {};
  if (unsent) {
    parts.push_back(
        "What was left out stays stored on this device; the next send that reaches the relay "
        "tries it again.");
  }
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : " ") + part;
  return util::fail_message(std::move(text));
}

std::vector<std::string> unsent_notes(const RelayPushOutcome& outcome) {
  std::vector<std::string> notes;
  for (const auto& item : outcome.unsent) {
    if (!was_passed(outcome, item.id)) notes.push_back(unsent_line(item));
  }
  return notes;
}

util::JsonValue not_shared_json(const RelayPushOutcome& outcome) {
  util::JsonValue items = util::JsonValue::array();
  const auto add = [&](const RelayPushOutcome::LeftOut& item, std::string reason) {
    items.push_back({{"id", item.id},
                     {"name", item.name ? util::JsonValue(*item.name) : util::JsonValue()},
                     {"reason", std::move(reason)}});
  };
  for (const auto& item : outcome.deleted) add(item, "deleted by another Ferrylo process");
  for (const auto& item : outcome.left_out) {
    add(item, fmt::format("its record does not fit the {} KB push body", PUSH_BODY_CAP / 1024));
  }
  for (const auto& item : outcome.superseded) add(item, item.reason);
  for (const auto& item : outcome.unsent) {
    if (was_passed(outcome, item.id)) add(item, item.reason);
  }
  return items;
}

Result<std::vector<size_t>> records_needing_bytes(std::string_view token,
                                                  std::string_view device_id,
                                                  const std::vector<PlannedRecord>& records) {
  // The last record of each id, in the order a push lists records of one time stamp.
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < records.size(); ++i) last[records[i].item.id] = i;
  std::vector<size_t> order;
  for (size_t i = 0; i < records.size(); ++i) {
    if (last[records[i].item.id] == i) order.push_back(i);
  }
  std::ranges::stable_sort(order, [&](size_t a, size_t b) {
    const model::StoredItem& x = records[a].item;
    const model::StoredItem& y = records[b].item;
    if (x.updated_at != y.updated_at) return x.updated_at > y.updated_at;
    return x.id < y.id;
  });
  TRY_ASSIGN(PushBody body, PushBody::start(std::string(token), std::string(device_id)));
  std::vector<size_t> needed;
  for (const size_t at : order) {
    if (body.full()) break;
    const model::StoredItem& item = records[at].item;
    RelayItemPayload p = live_payload(item);
    if (inline_eligible(item))
      p.bytes_b64 = read_inline_file(records[at].file, body.inline_budget());
    TRY_ASSIGN(const bool fits, body.fit(p));
    if (!fits) continue;
    if (p.type != model::ItemType::Text && !p.bytes_b64) needed.push_back(at);
    body.add(std::move(p));
  }
  return needed;
}

Result<PushSelection> select_push_payloads(std::string_view token, std::string_view device_id,
                                           std::vector<RelayItemPayload> payloads) {
  TRY_ASSIGN(PushBody body, PushBody::start(std::string(token), std::string(device_id)));
  for (RelayItemPayload& p : payloads) {
    TRY_ASSIGN(const bool fits, body.fit(p));
    if (fits) body.add(std::move(p));
  }
  return PushSelection{.items = body.items(), .body_len = body.length()};
}

Result<bool> register_for_push(const CliContext& context, const storage::PairingRecord& pairing) {
  TRY_ASSIGN(const PairStatus status, register_pair_device(context, pairing));
  return status.paired_device_count >= 2;
}

Status send_record_bytes(const CliContext& context, const storage::PairingRecord& pairing,
                         const storage::ItemView& view, const std::filesystem::path& file,
                         ListedAs listed) {
  HeldBlobs held(context, pairing, KnownHeld::Asked);
  return held.ensure(view, file, listed);
}

Result<RelayPushOutcome> push_relay_snapshot(const CliContext& context,
                                             const std::vector<storage::ItemView>& items) {
  TRY_ASSIGN(const storage::PairingRecord pairing,
             storage::load_or_create_pairing(*context.storage->db));
  TRY_ASSIGN(const bool paired, register_for_push(context, pairing));
  if (!paired) return RelayPushOutcome{};
  return push_registered_snapshot(context, pairing, items);
}

namespace {

bool lists_live(const RelayListing& listing, std::string_view id) {
  const ListedVersion* version = listing.find(id);
  return version && !version->deleted;
}

// The body of one push, filled from the store's records by the rules of push_registered_snapshot.
class SnapshotFill {
 public:
  SnapshotFill(const CliContext& context, HeldBlobs& relay_bytes,
               const std::vector<storage::ItemView>& passed, PushBody& body,
               RelayPushOutcome& outcome)
      : store_(*context.storage),
        relay_bytes_(relay_bytes),
        passed_(passed),
        body_(body),
        outcome_(outcome) {}

  // Takes the store's records, newest first, while the body has room, with their notes' texts
  // and inline bytes: by what the relay lists where that was read (see against).
  Status choose() {
    if (!records_) {
      TRY_ASSIGN(auto stored, storage::list_items(*store_.db));
      records_.emplace(*store_.db, std::move(stored));
    }
    while (!body_.full()) {
      TRY_ASSIGN(auto record, records_->next());
      if (!record) break;
      TRY_STATUS(std::visit([&](auto&& r) { return take(std::move(r)); }, std::move(*record)));
    }
    return {};
  }

  // What the relay lists now: the records it outranks are dropped, and the room they leave is
  // filled by the rules above.
  Status against(RelayListing listing) {
    listed_ = std::move(listing);
    TRY_STATUS(drop_outranked(*listed_));
    return choose();
  }

  // Makes sure the relay holds the bytes of each image and file record taken without inline
  // bytes (HeldBlobs::ensure); one whose bytes cannot be had now is dropped and named.
  Status send_bytes() {
    std::unordered_set<std::string_view> taken;
    for (const RelayItemPayload& p : body_.items()) taken.insert(p.id);
    std::unordered_set<std::string> unsent;
    // Where the relay is found without bytes it was known to hold, the records taken on that
    // knowledge earlier in the pass are made sure of again.
    for (size_t lost = relay_bytes_.known_found_lost(), pass = 0; pass < 2; ++pass) {
      TRY_STATUS(send_bytes_pass(taken, unsent));
      if (relay_bytes_.known_found_lost() == lost) break;
      lost = relay_bytes_.known_found_lost();
    }
    if (unsent.empty()) return {};
    return body_.remove_if([&](const RelayItemPayload& p) { return unsent.contains(p.id); });
  }

  Status send_bytes_pass(const std::unordered_set<std::string_view>& taken,
                         std::unordered_set<std::string>& unsent) {
    for (const model::StoredItem& row : needs_bytes_) {
      if (!taken.contains(row.id) || unsent.contains(row.id)) continue;
      auto file = storage::resolve_content_path(store_, row.content_ref);
      if (!file) {
        TRY_STATUS(leave_out(row, file.error().text()));
        unsent.insert(row.id);
        continue;
      }
      const bool live = listed_ && lists_live(*listed_, row.id);
      auto held = relay_bytes_.ensure(storage::to_item_view(store_, row, storage::NoteText::Leave),
                                      *file, live ? ListedAs::Live : ListedAs::Nothing);
      if (held) continue;
      if (is_cancelled(held.error()) || storage::is_upload_lock_wait_cancelled(held.error())) {
        return std::unexpected(std::move(held).error());
      }
      if (held.error().text() == NEWER_VERSION_STORED) {
        gone_out_newer_.insert(row.id);
        unsent.insert(row.id);
        continue;
      }
      TRY_STATUS(leave_out(
          row, fmt::format("its bytes could not be sent to the relay: {}", held.error().text())));
      unsent.insert(row.id);
    }
    return {};
  }

  // Drops the records taken that `now` lists a version of their item outranking: one that came
  // after the store was read. Where that version is the item as stored here now, another
  // process of this device sent it: the item went out all the same.
  Status drop_outranked(const RelayListing& now) {
    std::unordered_set<std::string> dropped;
    for (const RelayItemPayload& p : body_.items()) {
      const bool deleted = p.deleted == true;
      if (!now.outranked(p.id, {p.updated_at, deleted})) continue;
      dropped.insert(p.id);
      if (deleted) continue;
      const ListedVersion& version = *now.find(p.id);
      TRY_ASSIGN(const auto stored_at, storage::item_updated_at(*store_.db, p.id));
      if (!stored_at) continue;  // deleted here meanwhile, and told as such
      if (!version.deleted && *stored_at >= version.updated_at) {
        gone_out_newer_.insert(p.id);
      } else {
        superseded(p.id, p.name, version);
      }
    }
    if (dropped.empty()) return {};
    return body_.remove_if([&](const RelayItemPayload& p) { return dropped.contains(p.id); });
  }

  // The items whose record was dropped as another process of this device sent a newer one.
  bool gone_out_newer(const std::string& id) const { return gone_out_newer_.contains(id); }

 private:
  Status take(model::StoredItem row) {
    if (!listed_once(row.id)) return {};
    if (listed_ && listed_->outranked(row.id, {row.updated_at, false})) {
      superseded(row.id, row.name, *listed_->find(row.id));
      return {};
    }
    RelayItemPayload p = live_payload(row);
    // Fits? A note whose file alone overflows the body is not read.
    if (row.item_type == model::ItemType::Text) {
      if (!body_.has_room(note_file_length(store_, row.content_ref))) return {};
      auto text = read_note_text(store_, row.content_ref);
      if (!text) return leave_out(row, text.error().text());
      p.text_content = std::move(*text);
    } else if (inline_eligible(row)) {
      p.bytes_b64 = read_inline_bytes(store_, row.content_ref, body_.inline_budget());
    }
    TRY_ASSIGN(const bool fits, body_.fit(p));
    if (!fits) return {};
    // Its bytes are to be on the relay, where they do not travel in the body.
    if (row.item_type != model::ItemType::Text && !p.bytes_b64) {
      needs_bytes_.push_back(std::move(row));
    }
    body_.add(std::move(p));
    return {};
  }

  Status take(const storage::DeleteTombstone& tombstone) {
    if (!listed_once(tombstone.item_id)) return {};
    // The item came back after this deletion (a newer record was pulled or sent here).
    TRY_ASSIGN(const auto stored_at, storage::item_updated_at(*store_.db, tombstone.item_id));
    if (stored_at && *stored_at > tombstone.updated_at) return {};
    if (listed_ && listed_->outranked(tombstone.item_id, {tombstone.updated_at, true})) return {};
    RelayItemPayload p = tombstone_payload(tombstone);
    TRY_ASSIGN(const bool fits, body_.fit(p));
    if (fits) body_.add(std::move(p));
    return {};
  }

  // One record per id, its newest: a relay that keeps the last record of an id that a push
  // lists would otherwise take the oldest.
  bool listed_once(const std::string& id) { return seen_.insert(id).second; }

  // A record whose needs could not be had now, unless another process deleted its item since
  // the store was read: that one is no longer ours to send, and nothing needs saying.
  Status leave_out(const model::StoredItem& row, std::string reason) {
    TRY_ASSIGN(const bool stored, storage::item_exists(*store_.db, row.id));
    if (stored) outcome_.unsent.push_back({row.id, row.name, std::move(reason)});
    return {};
  }

  // Said only of an item the push was started for: that change of it did not go out, as the
  // relay lists `version` of it.
  void superseded(const std::string& id, const std::optional<std::string>& name,
                  const ListedVersion& version) {
    const bool asked =
        std::ranges::any_of(passed_, [&](const storage::ItemView& view) { return view.id == id; });
    if (!asked) return;
    outcome_.superseded.push_back(
        {id, name,
         version.deleted
             ? "another device deleted it after this version was made here, and the next pull "
               "removes it from this device too"
             : "the relay holds a later version of it from another device"});
  }

  const storage::Storage& store_;
  HeldBlobs& relay_bytes_;
  const std::vector<storage::ItemView>& passed_;
  PushBody& body_;
  RelayPushOutcome& outcome_;
  std::optional<RecordStream> records_;
  std::optional<RelayListing> listed_;
  std::vector<model::StoredItem> needs_bytes_;
  std::unordered_set<std::string> seen_;
  std::unordered_set<std::string> gone_out_newer_;
};

}  // namespace

Result<RelayPushOutcome> push_registered_snapshot(const CliContext& context,
                                                  const storage::PairingRecord& pairing,
                                                  const std::vector<storage::ItemView>& items) {
  const storage::Storage& store = *context.storage;
  RelayPushOutcome outcome;
  HeldBlobs relay_bytes(context, pairing);
  TRY_ASSIGN(const auto spot, relay_bytes.spot_check());
  TRY_ASSIGN(PushBody body, PushBody::start(pairing.pairing_token, pairing.device_id));
  SnapshotFill fill(context, relay_bytes, items, body, outcome);
  TRY_STATUS(fill.choose());
  // The relay's list is read once the records are chosen and read, so that little time passes
  // between that read and the post, in which a device's post (a deletion, say) would be hidden.
  TRY_ASSIGN(RelayListing listing, read_relay_listing(context, pairing));
  if (spot) {
    const ListedVersion* version = listing.find(spot->item_id);
    TRY_STATUS(relay_bytes.settle(*spot, version && version->deleted));
  }
  TRY_STATUS(fill.against(std::move(listing)));
  TRY_STATUS(fill.send_bytes());
  // Uploads or waits took time: the list is read again just before the post.
  if (relay_bytes.looked_past_known()) {
    TRY_ASSIGN(const RelayListing now, read_relay_listing(context, pairing));
    TRY_STATUS(fill.drop_outranked(now));
  }

  std::string sent = relay_push_body(pairing.pairing_token, pairing.device_id, body.items());
  if (sent.size() != body.length()) {
    // Sending it could pass the relay's cap; a mismatch is a fault of this program.
    return util::fail_message(
        fmt::format("relay push body is {} bytes, measured {}", sent.size(), body.length()));
  }
  TRY_STATUS(send_json_request(
      context.client, json_post(relay_url(context.api_base, "/v1/relay/push"), std::move(sent))));

  outcome.remote_paired = true;
  outcome.snapshot_pushed = true;
  const auto named = [](const std::vector<RelayPushOutcome::LeftOut>& list, const std::string& id) {
    return std::ranges::any_of(list,
                               [&](const RelayPushOutcome::LeftOut& u) { return u.id == id; });
  };
  for (const auto& view : items) {
    if (was_passed(outcome, view.id)) continue;  // an item passed twice is told of once
    outcome.passed.push_back(view.id);
    const bool sent_live = std::ranges::any_of(body.items(), [&](const RelayItemPayload& p) {
      return p.deleted != true && p.id == view.id;
    });
    if (sent_live || fill.gone_out_newer(view.id) || named(outcome.unsent, view.id) ||
        named(outcome.superseded, view.id)) {
      continue;
    }
    TRY_ASSIGN(const bool still, storage::item_exists(*store.db, view.id));
    (still ? outcome.left_out : outcome.deleted).push_back({view.id, view.name, {}});
  }
  return outcome;
}

}  // namespace ferrylo::relay
