#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "model/payloads.h"
#include "util/error.h"

namespace ferrylo::relay {

// The exact length in bytes of the compact push body {token, deviceId, items} for these
// values (key order does not change the length). Fails with StorageError::Json only when a
// text is not UTF-8, which no JSON text can carry.
Result<uint64_t> relay_push_body_len(std::string_view token, std::string_view device_id,
                                     std::span<const model::RelayItemPayload> items);

// The body of POST /v1/relay/push: token, deviceId and items in declaration order, compact.
std::string relay_push_body(std::string_view token, std::string_view device_id,
                            std::span<const model::RelayItemPayload> items);

}  // namespace ferrylo::relay
