#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tui/toolkit/buffer.h"
#include "util/utf8.h"

// How text is cut into what the cell grid shows; shared by the buffer and the wrapping, so that
// widths measured before drawing match what is drawn.
namespace ferrylo::tui {

inline constexpr std::string_view REPLACEMENT_SYMBOL = "\xEF\xBF\xBD";

inline bool is_control(char32_t c) {
  return util::is_terminal_control(c);
}

// Where a line may break: white space other than the no-break spaces.
inline bool is_break_space(char32_t c) {
  return c != 0xA0 && c != 0x2007 && c != 0x202F && util::is_unicode_whitespace(c);
}

// One scalar value as the grid shows it: its UTF-8 bytes (U+FFFD for a control character or a
// broken byte) and its width in columns.
struct Glyph {
  std::string_view symbol;
  uint8_t width;
  bool whitespace;
};

// Calls `f` with each glyph of `text` in order while it returns true.
template <class F>
void for_each_glyph(std::string_view text, F&& f) {
  std::string repaired;
  if (!util::is_valid_utf8(text)) {
    repaired = util::utf8_lossy(text);
    text = repaired;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = util::next_scalar(text, pos);
    const Glyph g = is_control(c)
                        ? Glyph{REPLACEMENT_SYMBOL, 1, false}
                        : Glyph{text.substr(start, pos - start), char_width(c), is_break_space(c)};
    if (!f(g)) return;
  }
}

}  // namespace ferrylo::tui
