#include "relay/push_body.h"

#include <algorithm>

#include "model/json_forms.h"
#include "util/json_writer.h"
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

}  // namespace

std::string relay_push_body(std::string_view token, std::string_view device_id,
                            std::span<const model::RelayItemPayload> items) {
  std::string body;
  util::JsonWriter w(body);
  w.begin_object();
  w.key("token").string(token);
  w.key("deviceId").string(device_id);
  w.key("items").begin_array();
  for (const auto& item : items) model::write_relay_item_json(w, item);
  w.end_array();
  w.end_object();
  return body;
}

Result<uint64_t> relay_push_body_len(std::string_view token, std::string_view device_id,
                                     std::span<const model::RelayItemPayload> items) {
  // The body itself, measured: no generic value is built, and the measure cannot drift from
  // what is sent.
  const std::string body = relay_push_body(token, device_id, items);
  if (!util::is_valid_utf8(body)) {
    return util::fail(StorageError::json("the push body holds text that is not UTF-8"));
  }
  return body.size();
}

Result<PushBody> PushBody::start(std::string token, std::string device_id) {
  PushBody body;
  body.token_ = std::move(token);
  body.device_id_ = std::move(device_id);
  TRY_ASSIGN(body.empty_length_, relay_push_body_len(body.token_, body.device_id_,
                                                     std::span<const RelayItemPayload>()));
  body.length_ = body.empty_length_;
  // No payload is shorter than this one: every key, each value at its shortest.
  RelayItemPayload shortest;
  shortest.intent_state = model::IntentState::Sent;
  TRY_ASSIGN(const uint64_t alone,
             relay_push_body_len(body.token_, body.device_id_, std::span(&shortest, 1)));
  body.shortest_record_ = alone - body.empty_length_;
  return body;
}

bool PushBody::has_room(uint64_t bytes) const {
  // A record after the first adds a comma too.
  const uint64_t comma = items_.empty() ? 0 : 1;
  return length_ + comma + std::max(bytes, shortest_record_) <= PUSH_BODY_CAP;
}

Result<uint64_t> PushBody::length_with(const RelayItemPayload& p) const {
  // The compact body is "{...,"items":[" + the items joined by ',' + "]}", so each payload adds
  // its own length and a comma: one measure of the payload, not one of the whole trial body.
  TRY_ASSIGN(const uint64_t alone, relay_push_body_len(token_, device_id_, std::span(&p, 1)));
  return length_ + (alone - empty_length_) + (items_.empty() ? 0 : 1);
}

Result<bool> PushBody::fit(RelayItemPayload& p) {
  make_texts_valid(p);
  if (p.bytes_b64 && p.bytes_b64->size() > budget_) p.bytes_b64.reset();
  TRY_ASSIGN(uint64_t len, length_with(p));
  if (len > PUSH_BODY_CAP && p.bytes_b64) {
    p.bytes_b64.reset();
    TRY_ASSIGN(len, length_with(p));
  }
  fitted_length_ = len;
  return len <= PUSH_BODY_CAP;
}

void PushBody::add(RelayItemPayload p) {
  if (p.bytes_b64) budget_ -= std::min<uint64_t>(budget_, p.bytes_b64->size());
  length_ = fitted_length_;
  items_.push_back(std::move(p));
}

Status PushBody::remove_if(const std::function<bool(const RelayItemPayload&)>& drop) {
  TRY_ASSIGN(PushBody rest, start(token_, device_id_));
  for (RelayItemPayload& p : items_) {
    if (drop(p)) continue;
    // It fitted with more before it, so it fits unchanged.
    TRY_ASSIGN(const bool fits, rest.fit(p));
    if (!fits) return util::fail_message("a push body record no longer fits its body");
    rest.add(std::move(p));
  }
  *this = std::move(rest);
  return {};
}

}  // namespace ferrylo::relay
