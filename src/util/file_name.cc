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
  return fit_file_name(replace_control_characters(trimmed));
}

std::string replace_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size(); ++pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    // C1 controls are U+0080..U+009F, two bytes from 0xC2, which only ever leads a character.
    const bool c1 = byte == 0xC2 && pos + 1 < text.size() &&
                    static_cast<unsigned char>(text[pos + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[pos + 1]) <= 0x9F;
    if (byte < 0x20 || byte == 0x7F || c1) {
      out += '_';
      pos += c1 ? 1 : 0;
    } else {
      out += text[pos];
    }
  }
  return out;
}

std::string_view cut_at_char_boundary(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string fit_file_name(std::string_view name, size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  std::string_view extension;
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    extension = name.substr(dot);
  }
  // Room for one whole character of stem beside the extension.
  constexpr size_t LONGEST_CHARACTER = 4;
  if (extension.size() + LONGEST_CHARACTER > max_bytes) extension = {};
  std::string_view stem = cut_at_char_boundary(name.substr(0, name.size() - extension.size()),
                                               max_bytes - extension.size());
  // A cut may end the stem in dots or spaces, which read as no part of a name.
  while (stem.size() > 1 && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
  std::string out(stem);
  out += extension;
  return out;
}

}  // namespace ferrylo::util
