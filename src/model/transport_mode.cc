/*
 * Converts between TransportMode and its words: typed words are normalised before the lookup,
 * configuration words are looked up as they stand, so only the first reading forgives case and
 * outer white space.
 */
#include "model/transport_mode.h"

#include <fmt/format.h>

#include "util/json_reader.h"
#include "util/utf8.h"

namespace ferrylo::model {

// " P2P " becomes "p2p" and matches here, while transport_mode_variant_from_str fails on the same
// word.
std::optional<TransportMode> parse_transport_mode(std::string_view word) {
  return enum_from_str<TransportMode>(util::ascii_lower(util::trim_unicode_whitespace(word)));
}

StorageError invalid_transport_mode_error(std::string_view word) {
  return StorageError::message(
      fmt::format("invalid transport mode '{}'; use auto, p2p, or relay", word));
}

Result<TransportMode> transport_mode_variant_from_str(std::string_view word) {
  if (auto mode = enum_from_str<TransportMode>(word)) return *mode;
  return util::fail_message(util::json::unknown_variant_text(word, TRANSPORT_MODE_NAMES));
}

util::JsonValue transport_mode_json(TransportMode mode) {
  return std::string(as_str(mode));
}

}  // namespace ferrylo::model
