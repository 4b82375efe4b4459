#include "relay/push_body.h"

#include <exception>
#include <string>

#include "model/json_forms.h"
#include "util/json_writer.h"

namespace ferrylo::relay {

Result<uint64_t> relay_push_body_len(std::string_view token, std::string_view device_id,
                                     std::span<const model::RelayItemPayload> items) {
  try {
    util::JsonValue list = util::JsonValue::array();
    for (const auto& item : items) list.push_back(model::relay_item_to_json_value(item));
    const util::JsonValue body{{"token", std::string(token)},
                               {"deviceId", std::string(device_id)},
                               {"items", std::move(list)}};
    // Strict, unlike dump_compact: a replaced byte would make the measure differ from the body.
    return body.dump(-1, ' ', false, util::JsonValue::error_handler_t::strict).size();
  } catch (const std::exception& e) {
    return util::fail(StorageError::json(e.what()));
  }
}

}  // namespace ferrylo::relay
