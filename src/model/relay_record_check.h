#pragma once

#include <optional>
#include <string>

#include "model/payloads.h"

namespace ferrylo::model {

// Made ready to be stored, before a pull fetches or stores a relay record: its name gets its
// control characters replaced and is cut at a character boundary to fit a file name with its
// extension, and an empty sha256 counts as none. Gives why the record cannot be stored as it
// stands (a negative size, a digest that is not 64 hexadecimal digits), or none when it can.
// What a peer may leave out (a size, a digest, a name) is no fault.
std::optional<std::string> check_relay_record(RelayItemPayload& record);

}  // namespace ferrylo::model
