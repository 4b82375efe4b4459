#include "relay/push_body.h"

#include "model/json_forms.h"
#include "util/json_writer.h"
#include "util/utf8.h"

namespace ferrylo::relay {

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

}  // namespace ferrylo::relay
