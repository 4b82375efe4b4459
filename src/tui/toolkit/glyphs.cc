#include "tui/toolkit/glyphs.h"

#include <utf8proc.h>

#include <algorithm>

#include "tui/toolkit/buffer.h"
#include "util/utf8.h"

namespace ferrylo::tui {
namespace {

constexpr char32_t BROKEN = 0xFFFD;
constexpr char32_t VARIATION_SELECTOR_16 = 0xFE0F;

// Where a line may break: white space other than the no-break spaces.
bool is_break_space(char32_t c) {
  return c != 0xA0 && c != 0x2007 && c != 0x202F && util::is_unicode_whitespace(c);
}

bool is_regional_indicator(char32_t c) {
  return c >= 0x1F1E6 && c <= 0x1F1FF;
}

// The scalar value at `pos` and its length; a broken sequence is U+FFFD of length 1.
char32_t decode(std::string_view text, size_t pos, size_t& length) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos);
  utf8proc_int32_t c = 0;
  const utf8proc_ssize_t n =
      utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - pos), &c);
  // utf8proc takes surrogates and over-long forms as errors too.
  if (n <= 0 || c < 0) {
    length = 1;
    return BROKEN;
  }
  length = static_cast<size_t>(n);
  return static_cast<char32_t>(c);
}

}  // namespace

Glyph next_glyph(std::string_view text, size_t pos) {
  size_t length = 0;
  const char32_t first = decode(text, pos, length);
  const bool broken = first == BROKEN && length == 1;  // a U+FFFD in the text is 3 bytes long
  if (broken || util::is_terminal_control(first)) {
    return Glyph{REPLACEMENT_SYMBOL, 1, false, pos, pos + length, broken ? BROKEN : first};
  }

  size_t end = pos + length;
  utf8proc_int32_t state = 0;
  char32_t previous = first;
  uint8_t width = char_width(first), widest = width;
  bool emoji_presentation = false, flag = false;
  size_t scalars = 1;
  while (end < text.size()) {
    size_t next_length = 0;
    const char32_t next = decode(text, end, next_length);
    if ((next == BROKEN && next_length == 1) || util::is_terminal_control(next)) break;
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                         static_cast<utf8proc_int32_t>(next), &state)) {
      break;
    }
    emoji_presentation |= next == VARIATION_SELECTOR_16;
    flag |= is_regional_indicator(previous) && is_regional_indicator(next);
    widest = std::max(widest, char_width(next));
    previous = next;
    end += next_length;
    ++scalars;
  }
  // The cluster takes the width of its base; emoji presentation and a flag take two columns, and
  // a cluster without a visible base takes the widest of its parts.
  if (scalars > 1) {
    if (emoji_presentation || flag) width = 2;
    if (width == 0) width = widest;
  }
  return Glyph{
      text.substr(pos, end - pos), width, scalars == 1 && is_break_space(first), pos, end, first};
}

bool is_unsteady_symbol(std::string_view symbol) {
  if (symbol.size() <= 1) return false;  // ASCII and the empty half of a wide cell
  size_t length = 0;
  const char32_t c = decode(symbol, 0, length);
  if (length < symbol.size()) return true;
  const utf8proc_property_t* property = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  // East Asian ambiguous width is left out: the box-drawing borders have it, and terminals
  // outside East Asian locales agree on one column for them.
  return property->boundclass == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC ||
         is_regional_indicator(c);
}

}  // namespace ferrylo::tui
