/*
 * Splits raw text into styled lines and shortens strings to a number of terminal columns, not
 * bytes. Both shortening functions cut only at glyph boundaries, and squeeze_middle leaves its
 * start and the mark to fit_width.
 */
#include "tui/toolkit/text.h"

#include <algorithm>
#include <vector>

#include "tui/toolkit/buffer.h"
#include "tui/toolkit/glyphs.h"

namespace ferrylo::tui {

Line::Line(std::string text, Style style) : style(style) {
  spans.push_back(Span{std::move(text), Style{}});
}

Line::Line(std::vector<Span> spans, Style style) : spans(std::move(spans)), style(style) {}

uint16_t Line::width() const {
  uint32_t total = 0;
  for (const Span& span : spans) total += text_width(span.content);
  // Summed in 32 bits and capped, so 65540 columns give 65535 rather than wrapping to 4.
  return static_cast<uint16_t>(std::min<uint32_t>(total, UINT16_MAX));
}

Text Text::from(std::string_view raw, Style style) {
  Text text;
  // The piece after the last line feed is added too, so empty input gives one empty line and "a\n"
  // gives two lines.
  while (true) {
    const size_t nl = raw.find('\n');
    std::string_view piece = raw.substr(0, nl);
    if (nl != std::string_view::npos && piece.ends_with('\r')) piece.remove_suffix(1);
    text.lines.emplace_back(std::string(piece), style);
    if (nl == std::string_view::npos) break;
    raw.remove_prefix(nl + 1);
  }
  return text;
}

Text& Text::push(Line line) {
  lines.push_back(std::move(line));
  return *this;
}

std::string fit_width(std::string_view text, uint16_t width) {
  if (width == 0) return {};
  uint32_t used = 0;
  size_t kept = 0;  // the end of the start that leaves a column for the mark
  bool cut = false;
  for_each_glyph(text, [&](const Glyph& g) {
    used += g.width;
    if (used > width) {
      cut = true;
      return false;
    }
    // Strictly less, to spare the mark's column: "abcdef" at width 4 keeps "abc", and the fifth
    // column sets `cut`.
    if (used < width) kept = g.end;
    return true;
  });
  if (!cut) return std::string(text);
  return std::string(text.substr(0, kept)) + std::string(ELLIPSIS);
}

std::string squeeze_middle(std::string_view text, uint16_t width) {
  if (text_width(text) <= width) return std::string(text);
  // A third of such a width is no column at all, so only the start is kept.
  if (width < 3) return fit_width(text, width);
  struct Piece {
    size_t offset;
    uint8_t width;
  };
  std::vector<Piece> glyphs;
  for_each_glyph(text, [&](const Glyph& g) {
    glyphs.push_back({g.offset, g.width});
    return true;
  });
  // The end first, up to a third of the width; the start takes what is left but the mark.
  const uint32_t tail_room = width / 3;
  uint32_t tail_width = 0;
  size_t tail = glyphs.size();
  while (tail > 0 && tail_width + glyphs[tail - 1].width <= tail_room) {
    tail_width += glyphs[--tail].width;
  }
  // The whole text is wider than this room, so fit_width surely adds the mark: 16 columns at width
  // 10 give 6, the mark and 3.
  const std::string head = fit_width(text, static_cast<uint16_t>(width - tail_width));
  const size_t tail_offset = tail < glyphs.size() ? glyphs[tail].offset : text.size();
  return head + std::string(text.substr(tail_offset));
}

}  // namespace ferrylo::tui
