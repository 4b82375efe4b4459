#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "model/payloads.h"
#include "util/error.h"

namespace ferrylo::relay {

// The exact length in bytes of the compact push body {token, deviceId, items} for these
// values (key order does not change the length). Fails with StorageError::Json only when a
// text is not UTF-8, which no JSON text can carry.
Result<uint64_t> relay_push_body_len(std::string_view token, std::string_view device_id,
                                     std::span<const model::RelayItemPayload> items);

}  // namespace ferrylo::relay
