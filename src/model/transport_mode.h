#pragma once

#include <optional>
#include <string_view>

#include "model/enums.h"
#include "util/error.h"
#include "util/json_writer.h"

namespace ferrylo::model {

// The word after `transport --mode`: trimmed of Unicode white space, ASCII lower-cased, then
// exactly "auto", "p2p" or "relay".
std::optional<TransportMode> parse_transport_mode(std::string_view word);
// "invalid transport mode '{}'; use auto, p2p, or relay" with the word as typed.
StorageError invalid_transport_mode_error(std::string_view word);
// The configuration file's reading: exactly one of the three words.
Result<TransportMode> transport_mode_variant_from_str(std::string_view word);
util::JsonValue transport_mode_json(TransportMode mode);

}  // namespace ferrylo::model
