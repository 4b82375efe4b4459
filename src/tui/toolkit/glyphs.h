#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// How text is cut into what the cell grid shows; shared by the buffer, the wrapping and the frame
// writer, so that widths measured before drawing match what is drawn.
namespace ferrylo::tui {

inline constexpr std::string_view REPLACEMENT_SYMBOL = "\xEF\xBF\xBD";

// One grapheme cluster as the grid shows it: its UTF-8 bytes (U+FFFD for a control character or
// a broken byte), its width in columns and where it lies in the text it came from.
struct Glyph {
  std::string_view symbol;
  uint8_t width;
  bool whitespace;  // a single white-space character where a line may break
  size_t offset;    // of its first byte in the text
  size_t end;       // one past its last byte
  char32_t first;   // its first scalar value (U+FFFD for a broken byte)
};

// The next glyph of `text` from byte `pos`, which must lie before the end. Clusters follow
// utf8proc's extended grapheme breaks, except that a control character (line feed and
// carriage return included) always stands alone. Broken UTF-8 gives one U+FFFD per byte.
Glyph next_glyph(std::string_view text, size_t pos);

// Calls `f` with each glyph of `text` in order while it returns true. Work stops with `f`: a
// caller that needs the first row of a long text reads only that far.
template <class F>
void for_each_glyph(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos < text.size()) {
    const Glyph g = next_glyph(text, pos);
    pos = g.end;
    if (!f(g)) return;
  }
}

// Whether terminals may disagree on the width of a cell holding `symbol`: a cluster of more than
// one scalar value (an emoji sequence, a flag, a base with marks) or an emoji. The frame writer
// repositions the cursor after such a cell.
bool is_unsteady_symbol(std::string_view symbol);

}  // namespace ferrylo::tui
