/*
 * Measures, pads and cleans text bound for a terminal. Both padding functions rest on the width
 * count, which skips escape sequences, so coloured text still lines up. Cleaning first repairs
 * broken UTF-8, then walks the scalar values and swaps each control character for one replacement
 * character.
 */
#include "console/terminal_text.h"

#include "util/utf8.h"

namespace ferrylo::console {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

}  // namespace

size_t visible_width(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The loop's own `++i` steps over the final byte, so "\x1b[1;34mab" measures 2. A sequence
    // without a final byte swallows the rest of the text.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // Parameter and intermediate bytes up to the final byte in '@'..'~'.
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      continue;
    }
    // Counts each byte except UTF-8 continuation bytes (10xxxxxx), so the two bytes C3 A9 count
    // once.
    width += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  }
  return width;
}

std::string pad_right(std::string_view text, size_t width) {
  std::string out(text);
  const size_t used = visible_width(text);
  if (used < width) out.append(width - used, ' ');
  return out;
}

std::string pad_left(std::string_view text, size_t width) {
  const size_t used = visible_width(text);
  std::string out(used < width ? width - used : 0, ' ');
  out += text;
  return out;
}

std::string sanitize_terminal_text(std::string_view text) {
  // Declared outside the branch because `src` may view it until the loop ends.
  std::string lossy;
  std::string_view src = text;
  if (!util::is_valid_utf8(text)) {
    lossy = util::utf8_lossy(text);
    src = lossy;
  }
  std::string out;
  out.reserve(src.size());
  size_t pos = 0;
  while (pos < src.size()) {
    const size_t start = pos;
    const char32_t c = util::next_scalar(src, pos);
    if (util::is_terminal_control(c)) {
      out += REPLACEMENT;
    } else {
      out.append(src.substr(start, pos - start));
    }
  }
  return out;
}

std::string console_text(std::string_view text) {
  return sanitize_terminal_text(text);
}

std::string console_text(std::string_view text, platform::StdStream) {
  return sanitize_terminal_text(text);
}

}  // namespace ferrylo::console
