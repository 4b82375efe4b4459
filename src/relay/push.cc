#include "relay/push.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <span>

#include "console/color.h"
#include "console/print.h"
#include "model/json_forms.h"
#include "platform/fs.h"
#include "relay/http_client.h"
#include "relay/json_request.h"
#include "relay/push_body.h"
#include "relay/query.h"
#include "relay/registration.h"
#include "relay/upload.h"
#include "storage/items.h"
#include "storage/pairing.h"
#include "storage/storage.h"
#include "storage/sync_log.h"
#include "util/base64.h"
#include "util/utf8.h"

namespace ferrylo::relay {
namespace {

using model::RelayItemPayload;

void make_valid(std::string& text) {
  if (!util::is_valid_utf8(text)) text = util::utf8_lossy(text);
}
void make_valid(std::optional<std::string>& text) {
  if (text) make_valid(*text);
}

// JSON text is UTF-8. A stored text that is not (a damaged row) goes out with U+FFFD in place
// of its bad bytes, so the measured body and the written one stay the same text.
void make_texts_valid(RelayItemPayload& p) {
  make_valid(p.id);
  make_valid(p.name);
  make_valid(p.mime_type);
  make_valid(p.sha256);
  make_valid(p.device_id);
  make_valid(p.text_content);
  make_valid(p.bytes_b64);
  if (p.halvex_metadata) make_valid(p.halvex_metadata->verification);
  if (auto& s = p.source_context) {
    make_valid(s->source_app);
    make_valid(s->source_url);
    make_valid(s->source_title);
    make_valid(s->source_device_id);
  }
  if (auto& s = p.semantic_context) {
    make_valid(s->primary_label);
    make_valid(s->summary);
    make_valid(s->extracted_text_preview);
    for (auto& tag : s->tags) make_valid(tag);
  }
  for (auto& action : p.suggested_actions) make_valid(action.label);
}

bool inline_eligible(const model::StoredItem& item) {
  return item.item_type == model::ItemType::Image &&
         (!item.mime_type || item.mime_type->starts_with("image/")) && item.size_bytes &&
         *item.size_bytes >= 1 && *item.size_bytes <= INLINE_IMAGE_LIMIT;
}

// A note's whole text; the push fails when it cannot be read or is not UTF-8, naming the file.
Result<std::string> read_note_text(const storage::Storage& store, std::string_view item_id,
                                   std::string_view content_ref) {
  TRY_ASSIGN(const auto path, storage::resolve_content_path(store, content_ref));
  const auto failed = [&](std::string_view cause) {
    return util::fail(StorageError::io(fmt::format("failed to read note file {} of item {}: {}",
                                                   platform::path_display(path), item_id, cause)));
  };
  auto text = platform::read_file(path);
  if (!text) return failed(StorageError::io_errno(text.error()).text());
  if (!util::is_valid_utf8(*text)) return failed("stream did not contain valid UTF-8");
  return std::move(*text);
}

// An image's bytes as Base64, or none when they are unreadable or could not fit the budget
// left; the file is read only when its length allows it to fit.
std::optional<std::string> read_inline_bytes(const storage::Storage& store,
                                             std::string_view content_ref, uint64_t budget_left) {
  const auto path = storage::content_path(store, content_ref);
  if (!path) return std::nullopt;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      util::base64_encoded_len(static_cast<size_t>(st.st_size)) > budget_left) {
    return std::nullopt;
  }
  auto bytes = platform::read_file(*path);
  if (!bytes) return std::nullopt;
  return util::base64_encode(*bytes);
}

PushCandidate live_candidate(const storage::Storage& store, model::StoredItem item) {
  PushCandidate c;
  RelayItemPayload& p = c.payload;
  p.id = item.id;
  p.type = item.item_type;
  p.name = std::move(item.name);
  p.mime_type = item.mime_type;
  p.size_bytes = item.size_bytes;
  p.sha256 = std::move(item.sha256);
  p.updated_at = item.updated_at;
  p.device_id = std::move(item.device_id);
  p.deleted = false;
  p.source_context = std::move(item.source_context);
  p.semantic_context = std::move(item.semantic_context);
  p.suggested_actions = std::move(item.suggested_actions);
  p.intent_state = item.intent_state;
  p.trust_context = std::move(item.trust_context);

  if (item.item_type == model::ItemType::Text) {
    // A note's JSON text is never shorter than its file, whose length costs no read.
    struct stat st {};
    if (const auto path = storage::content_path(store, item.content_ref);
        path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      c.load_adds_at_least = static_cast<uint64_t>(st.st_size);
    }
    c.load = [&store, ref = std::move(item.content_ref)](RelayItemPayload& payload,
                                                         uint64_t) -> Result<bool> {
      auto text = read_note_text(store, payload.id, ref);
      if (!text) {
        // Deleted by another process since the list was read: it is no longer ours to send.
        TRY_ASSIGN(const bool stored, storage::item_exists(*store.db, payload.id));
        if (!stored) return false;
        return std::unexpected(std::move(text).error());
      }
      payload.text_content = std::move(*text);
      return true;
    };
  } else if (inline_eligible(item)) {
    c.load = [&store, ref = std::move(item.content_ref)](RelayItemPayload& payload,
                                                         uint64_t budget_left) -> Result<bool> {
      payload.bytes_b64 = read_inline_bytes(store, ref, budget_left);
      return true;
    };
  }
  return c;
}

PushCandidate tombstone(const storage::DeleteTombstone& entry) {
  PushCandidate c;
  c.payload.id = entry.item_id;
  c.payload.type = model::ItemType::Text;
  c.payload.updated_at = entry.updated_at;
  c.payload.device_id = entry.device_id;
  c.payload.deleted = true;
  c.payload.intent_state = model::IntentState::Revoked;
  return c;
}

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
      outcome.deleted.size(), outcome.passed);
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
      outcome.left_out.size(), outcome.passed, PUSH_BODY_CAP / 1024);
}

}  // namespace

Status left_out_failure(const RelayPushOutcome& outcome) {
  if (outcome.left_out.empty() && outcome.deleted.empty()) return {};
  if (outcome.left_out.empty()) return util::fail_message(deleted_text(outcome));
  if (outcome.deleted.empty()) return util::fail_message(left_out_text(outcome));
  return util::fail_message(deleted_text(outcome) + " " + left_out_text(outcome));
}

Result<PushSelection> select_push_payloads(std::string_view token, std::string_view device_id,
                                           std::vector<PushCandidate> candidates) {
  size_t next = 0;
  return select_push_payloads(token, device_id, [&](bool) -> Result<std::optional<PushCandidate>> {
    if (next == candidates.size()) return std::nullopt;
    return std::move(candidates[next++]);
  });
}

Result<PushSelection> select_push_payloads(std::string_view token, std::string_view device_id,
                                           const CandidateSource& next) {
  // The compact body is "{...,"items":[" + the items joined by ',' + "]}", so each payload
  // adds its own length and a comma: one measure per payload, not one of the whole trial body.
  TRY_ASSIGN(const uint64_t empty_len,
             relay_push_body_len(token, device_id, std::span<const RelayItemPayload>()));
  PushSelection selection{.items = {}, .body_len = empty_len};
  const auto measure_with = [&](const RelayItemPayload& p) -> Result<uint64_t> {
    TRY_ASSIGN(const uint64_t alone, relay_push_body_len(token, device_id, std::span(&p, 1)));
    return selection.body_len + (alone - empty_len) + (selection.items.empty() ? 0 : 1);
  };

  // No payload is shorter than this one: every key, each value at its shortest. Once the body
  // has less room than that, a candidate that reads no file (a tombstone, say) is skipped
  // without a measure, which keeps a long delete log cheap; one that reads a file still does.
  RelayItemPayload shortest;
  shortest.intent_state = model::IntentState::Sent;
  TRY_ASSIGN(const uint64_t shortest_alone,
             relay_push_body_len(token, device_id, std::span(&shortest, 1)));
  const uint64_t shortest_len = shortest_alone - empty_len;

  uint64_t budget = INLINE_BUDGET;
  for (;;) {
    const uint64_t room = PUSH_BODY_CAP - std::min(PUSH_BODY_CAP, selection.body_len + 1);
    const bool full = room < shortest_len;
    TRY_ASSIGN(std::optional<PushCandidate> offered, next(full));
    if (!offered) break;
    PushCandidate& candidate = *offered;
    RelayItemPayload& p = candidate.payload;
    if (!candidate.load && full) continue;
    if (candidate.load && candidate.load_adds_at_least > room + 1) continue;
    if (candidate.load) {
      TRY_ASSIGN(const bool still_stored, candidate.load(p, budget));
      if (!still_stored) continue;
    }
    make_texts_valid(p);
    if (p.bytes_b64 && p.bytes_b64->size() > budget) p.bytes_b64.reset();

    TRY_ASSIGN(uint64_t len, measure_with(p));
    if (len > PUSH_BODY_CAP && p.bytes_b64) {
      p.bytes_b64.reset();
      TRY_ASSIGN(len, measure_with(p));
    }
    if (len > PUSH_BODY_CAP) {
      p.text_content.reset();  // only what is selected stays in memory
      continue;
    }

    if (p.bytes_b64) budget -= std::min<uint64_t>(budget, p.bytes_b64->size());
    selection.body_len = len;
    selection.items.push_back(std::move(p));
  }
  return selection;
}

Result<bool> register_for_push(const CliContext& context, const storage::PairingRecord& pairing) {
  TRY_ASSIGN(const PairStatus status, register_pair_device(context, pairing));
  if (status.paired_device_count >= 2) return true;
  if (!context.json) {
    console::print_info_line("no remote device is paired yet, so this is saved locally for now.");
    console::print_info_line(
        "Open Ferrylo on your phone or browser, then run 'ferrylo-cli pull' there later.");
  }
  return false;
}

Result<RelayPushOutcome> push_relay_snapshot(const CliContext& context,
                                             const std::vector<storage::ItemView>& items) {
  TRY_ASSIGN(const storage::PairingRecord pairing,
             storage::load_or_create_pairing(*context.storage->db));
  TRY_ASSIGN(const bool paired, register_for_push(context, pairing));
  if (!paired) return RelayPushOutcome{};
  return push_registered_snapshot(context, pairing, items, {});
}

Result<RelayPushOutcome> push_registered_snapshot(const CliContext& context,
                                                  const storage::PairingRecord& pairing,
                                                  const std::vector<storage::ItemView>& items,
                                                  const std::vector<std::string>& uploaded) {
  const storage::Storage& store = *context.storage;
  // An item deleted by another process since it was stored (a pull applying a deletion, say)
  // is told apart from one the cap left out: it is gone, not waiting to be sent.
  std::vector<std::string> vanished;
  std::vector<std::string> sent = uploaded;  // each blob goes once, however often it is named
  for (const auto& view : items) {
    if (view.type == model::ItemType::Text) continue;
    if (std::ranges::find(sent, view.id) != sent.end()) continue;
    auto blob = upload_relay_blob(context, pairing, view);
    if (blob) {
      sent.push_back(view.id);
      continue;
    }
    if (is_cancelled(blob.error())) return std::unexpected(std::move(blob).error());
    TRY_ASSIGN(const bool stored, storage::item_exists(*store.db, view.id));
    if (stored) return std::unexpected(std::move(blob).error());
    vanished.push_back(view.id);
  }

  TRY_ASSIGN(auto stored, storage::list_items(*store.db));
  // Newest first by time; merging the two lists, live payloads first on a tie, orders them as
  // one stable sort of the live payloads followed by the tombstones would. The tombstones come
  // newest first from the log, a page at a time, and are no longer read once the body is full.
  std::ranges::stable_sort(stored, std::ranges::greater{}, &model::StoredItem::updated_at);
  storage::DeleteTombstoneCursor deletions(*store.db);
  std::optional<storage::DeleteTombstone> dead;
  bool dead_read = false;
  size_t live = 0;
  const auto next = [&](bool full) -> Result<std::optional<PushCandidate>> {
    if (!full && !dead_read) {
      TRY_ASSIGN(dead, deletions.next());
      dead_read = true;
    }
    const bool live_left = live < stored.size();
    const bool dead_left = !full && dead;
    if (live_left && (!dead_left || !(dead->updated_at > stored[live].updated_at))) {
      return live_candidate(store, std::move(stored[live++]));
    }
    if (!dead_left) return std::nullopt;
    dead_read = false;
    return tombstone(*dead);
  };

  TRY_ASSIGN(const PushSelection selection,
             select_push_payloads(pairing.pairing_token, pairing.device_id, next));
  std::string body = relay_push_body(pairing.pairing_token, pairing.device_id, selection.items);
  if (body.size() != selection.body_len) {
    // Sending it could pass the relay's cap; a mismatch is a fault of this program.
    return util::fail_message(
        fmt::format("relay push body is {} bytes, measured {}", body.size(), selection.body_len));
  }
  TRY_STATUS(send_json_request(
      context.client, json_post(relay_url(context.api_base, "/v1/relay/push"), std::move(body))));

  if (!context.json) console::print_line(console::tag_ok() + " relay session updated.");
  RelayPushOutcome outcome;
  outcome.remote_paired = true;
  outcome.snapshot_pushed = true;
  outcome.passed = items.size();
  for (const auto& view : items) {
    const bool sent = std::ranges::any_of(selection.items, [&](const RelayItemPayload& p) {
      return p.deleted != true && p.id == view.id;
    });
    if (sent) continue;
    bool gone = std::ranges::find(vanished, view.id) != vanished.end();
    if (!gone) {
      TRY_ASSIGN(const bool still, storage::item_exists(*store.db, view.id));
      gone = !still;
    }
    (gone ? outcome.deleted : outcome.left_out).push_back({view.id, view.name});
  }
  return outcome;
}

}  // namespace ferrylo::relay
