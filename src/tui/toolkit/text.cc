#include "tui/toolkit/text.h"

#include <algorithm>

#include "tui/toolkit/buffer.h"

namespace ferrylo::tui {

Line::Line(std::string text, Style style) : style(style) {
  spans.push_back(Span{std::move(text), Style{}});
}

Line::Line(std::vector<Span> spans, Style style) : spans(std::move(spans)), style(style) {}

uint16_t Line::width() const {
  uint32_t total = 0;
  for (const Span& span : spans) total += text_width(span.content);
  return static_cast<uint16_t>(std::min<uint32_t>(total, UINT16_MAX));
}

Text Text::from(std::string_view raw, Style style) {
  Text text;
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

}  // namespace ferrylo::tui
