#pragma once

#include <string>

#include "model/enums.h"
#include "relay/answer_records.h"
#include "relay/context.h"
#include "storage/pairing_record.h"
#include "util/error.h"

namespace ferrylo::relay {

// The registration body, compact, members in this order: token, deviceId, deviceType
// "desktop", label "Ferrylo CLI" and, unless the mode is auto, transportPreference.
std::string pair_register_body(const storage::PairingRecord& pairing, model::TransportMode mode);

// Announces this device under its pair token and reads the session's state. One attempt;
// failures are "request failed: " with the cause, the `http_error_message` text or "invalid
// response payload".
Result<PairStatus> register_pair_device(const CliContext& context,
                                        const storage::PairingRecord& pairing);

}  // namespace ferrylo::relay
