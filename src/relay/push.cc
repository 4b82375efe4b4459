#include "relay/push.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <unordered_map>

#include "console/color.h"
#include "console/print.h"
#include "console/text.h"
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
#include "storage/relay_blobs.h"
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

// What a push needs to list image and file records only with their bytes on the relay, and to
// name the records it could not list.
struct RecordGate {
  const CliContext& context;
  const storage::PairingRecord& pairing;
  std::string session;
  std::vector<RelayPushOutcome::LeftOut>& unsent;

  // A record whose needs could not be had now, unless another process deleted its item since
  // the list was read: that one is no longer ours to send, and nothing needs saying.
  Result<bool> leave_out(const RelayItemPayload& p, std::string reason) {
    TRY_ASSIGN(const bool stored, storage::item_exists(*context.storage->db, p.id));
    if (stored) unsent.push_back({p.id, p.name, std::move(reason)});
    return false;
  }
};

Status send_bytes(const CliContext& context, const storage::PairingRecord& pairing,
                  std::string_view session, const storage::ItemView& view,
                  const std::filesystem::path& file) {
  const storage::Storage& store = *context.storage;
  TRY_ASSIGN(const bool held,
             storage::relay_blob_held(*store.db, session, view.id, view.updated_at));
  if (held) return {};
  TRY_STATUS(upload_blob_file(context, pairing, view, file));
  // Not knowing it only costs the next push a status probe.
  (void)storage::record_relay_blob_held(*store.db, session, view.id, view.updated_at);
  return {};
}

PushCandidate live_candidate(const storage::Storage& store, model::StoredItem item,
                             RecordGate& gate) {
  PushCandidate c;
  c.payload = live_payload(item);

  if (item.item_type == model::ItemType::Text) {
    // A note's JSON text is never shorter than its file, whose length costs no read.
    struct stat st {};
    if (const auto path = storage::content_path(store, item.content_ref);
        path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      c.load_adds_at_least = static_cast<uint64_t>(st.st_size);
    }
    c.load = [&store, &gate, ref = std::move(item.content_ref)](RelayItemPayload& payload,
                                                                uint64_t) -> Result<bool> {
      auto text = read_note_text(store, ref);
      // One note that cannot be read stops neither the others nor the deletions.
      if (!text) return gate.leave_out(payload, text.error().text());
      payload.text_content = std::move(*text);
      return true;
    };
    return c;
  }
  if (inline_eligible(item)) {
    c.load = [&store, ref = item.content_ref](RelayItemPayload& payload,
                                              uint64_t budget_left) -> Result<bool> {
      payload.bytes_b64 = read_inline_bytes(store, ref, budget_left);
      return true;
    };
  }
  c.admit = [&store, &gate,
             item = std::move(item)](const RelayItemPayload& payload) -> Result<bool> {
    // Inline bytes travel in the body: the peer needs nothing from the relay.
    if (payload.bytes_b64) return true;
    auto file = storage::resolve_content_path(store, item.content_ref);
    if (!file) return gate.leave_out(payload, file.error().text());
    auto sent = send_bytes(gate.context, gate.pairing, gate.session,
                           storage::to_item_view(store, item, storage::NoteText::Leave), *file);
    if (sent) return true;
    if (is_cancelled(sent.error())) return std::unexpected(std::move(sent).error());
    return gate.leave_out(
        payload, fmt::format("its bytes could not be sent to the relay: {}", sent.error().text()));
  };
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

bool was_passed(const RelayPushOutcome& outcome, const std::string& id) {
  return std::ranges::find(outcome.passed, id) != outcome.passed.end();
}

}  // namespace

Status left_out_failure(const RelayPushOutcome& outcome) {
  std::vector<std::string> parts;
  if (!outcome.deleted.empty()) parts.push_back(deleted_text(outcome));
  if (!outcome.left_out.empty()) parts.push_back(left_out_text(outcome));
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

void warn_unsent(const RelayPushOutcome& outcome) {
  const auto notes = unsent_notes(outcome);
  if (notes.empty()) return;
  console::flush_stdout();
  for (const auto& note : notes) {
    std::fprintf(stderr, "%s\n",
                 console::console_text("[warn] " + note, platform::StdStream::Error).c_str());
  }
  std::fflush(stderr);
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
  std::vector<PushCandidate> candidates;
  candidates.reserve(order.size());
  for (const size_t at : order) {
    PushCandidate c;
    c.payload = live_payload(records[at].item);
    if (inline_eligible(records[at].item)) {
      c.load = [file = records[at].file](RelayItemPayload& payload,
                                         uint64_t budget_left) -> Result<bool> {
        payload.bytes_b64 = read_inline_file(file, budget_left);
        return true;
      };
    }
    candidates.push_back(std::move(c));
  }
  TRY_ASSIGN(const PushSelection selection,
             select_push_payloads(token, device_id, std::move(candidates)));
  std::vector<size_t> needed;
  for (const RelayItemPayload& p : selection.items) {
    if (p.type == model::ItemType::Text || p.bytes_b64) continue;
    if (const auto at = last.find(p.id); at != last.end()) needed.push_back(at->second);
  }
  return needed;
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
    if (candidate.admit) {
      TRY_ASSIGN(const bool admitted, candidate.admit(p));
      if (!admitted) continue;
    }

    if (p.bytes_b64) budget -= std::min<uint64_t>(budget, p.bytes_b64->size());
    selection.body_len = len;
    selection.items.push_back(std::move(p));
  }
  return selection;
}

Result<bool> register_for_push(const CliContext& context, const storage::PairingRecord& pairing) {
  TRY_ASSIGN(const PairStatus status, register_pair_device(context, pairing));
  return status.paired_device_count >= 2;
}

void print_saved_locally(const CliContext& context) {
  if (context.json) return;
  console::print_info_line("no remote device is paired yet, so this is saved locally for now.");
  console::print_info_line(
      "Open Ferrylo on your phone or browser, then run 'ferrylo-cli pull' there later.");
}

Status send_record_bytes(const CliContext& context, const storage::PairingRecord& pairing,
                         const storage::ItemView& view, const std::filesystem::path& file) {
  return send_bytes(context, pairing,
                    storage::relay_session_key(pairing.pairing_token, context.api_base), view,
                    file);
}

Result<RelayPushOutcome> push_relay_snapshot(const CliContext& context,
                                             const std::vector<storage::ItemView>& items) {
  TRY_ASSIGN(const storage::PairingRecord pairing,
             storage::load_or_create_pairing(*context.storage->db));
  TRY_ASSIGN(const bool paired, register_for_push(context, pairing));
  if (!paired) {
    print_saved_locally(context);
    return RelayPushOutcome{};
  }
  return push_registered_snapshot(context, pairing, items);
}

Result<RelayPushOutcome> push_registered_snapshot(const CliContext& context,
                                                  const storage::PairingRecord& pairing,
                                                  const std::vector<storage::ItemView>& items) {
  const storage::Storage& store = *context.storage;
  RelayPushOutcome outcome;
  RecordGate gate{.context = context,
                  .pairing = pairing,
                  .session = storage::relay_session_key(pairing.pairing_token, context.api_base),
                  .unsent = outcome.unsent};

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
      return live_candidate(store, std::move(stored[live++]), gate);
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
  outcome.remote_paired = true;
  outcome.snapshot_pushed = true;
  for (const auto& view : items) {
    if (was_passed(outcome, view.id)) continue;  // an item passed twice is told of once
    outcome.passed.push_back(view.id);
    const bool sent = std::ranges::any_of(selection.items, [&](const RelayItemPayload& p) {
      return p.deleted != true && p.id == view.id;
    });
    const bool unsent = std::ranges::any_of(
        outcome.unsent, [&](const RelayPushOutcome::LeftOut& u) { return u.id == view.id; });
    if (sent || unsent) continue;
    TRY_ASSIGN(const bool still, storage::item_exists(*store.db, view.id));
    (still ? outcome.left_out : outcome.deleted).push_back({view.id, view.name, {}});
  }
  return outcome;
}

}  // namespace ferrylo::relay