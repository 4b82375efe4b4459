#include "util/file_name.h"

#include "util/utf8.h"

namespace ferrylo::util {
namespace {

// Bytes of the bidirectional control that starts at `pos`, or 0. Their lead bytes (D8, E2) never
// continue a character, so a match is that character even in text that is not all UTF-8.
size_t bidi_control_length(std::string_view text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const size_t length = lead == 0xD8 ? 2 : lead == 0xE2 ? 3 : 0;
  if (length == 0 || pos + length > text.size()) return 0;
  const std::string_view character = text.substr(pos, length);
  if (!is_valid_utf8(character)) return 0;
  size_t at = 0;
  return is_bidi_control(next_scalar(character, at)) ? length : 0;
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string replaced;
  replaced.reserve(name.size());
  for (size_t pos = 0; pos < name.size();) {
    if (const size_t bidi = bidi_control_length(name, pos)) {
      replaced += '_';
      pos += bidi;
      continue;
    }
    const char c = name[pos++];
    replaced += is_reserved_file_name_char(static_cast<unsigned char>(c)) ? '_' : c;
  }
  std::string_view trimmed = trim_unicode_whitespace(replaced);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

}  // namespace ferrylo::util
