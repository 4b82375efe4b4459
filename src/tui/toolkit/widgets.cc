#include "tui/toolkit/widgets.h"

#include <algorithm>

#include "tui/toolkit/glyphs.h"

namespace ferrylo::tui {
namespace {

constexpr std::string_view TOP_LEFT = "╭", TOP_RIGHT = "╮", BOTTOM_LEFT = "╰", BOTTOM_RIGHT = "╯",
                           VERTICAL = "│", HORIZONTAL = "─";

// Draws the spans of `line` from (x, y), each in the line's style with its own laid over it, cut
// at `max_width` columns; returns the column after the last one written.
uint16_t set_line(Buffer& buf, uint16_t x, uint16_t y, const Line& line, uint16_t max_width) {
  const uint32_t end = uint32_t{x} + max_width;
  uint16_t col = x;
  for (const Span& span : line.spans) {
    if (col >= end) break;
    col = buf.set_string(col, y, span.content, line.style.patch(span.style),
                         static_cast<uint16_t>(end - col));
  }
  return col;
}

// Word wrap that keeps white space where the text has it: leading spaces stay, the white space
// at a break is dropped, a word that does not fit on an empty row is broken at the edge. It runs
// as one pass over the glyphs and stops after `limit` rows, so a frame that shows the top of a
// long text does not wrap all of it.
class Wrapper {
 public:
  Wrapper(const Line& source, uint32_t width, size_t limit, std::vector<Line>& out)
      : source_(source), width_(width), limit_(limit), out_(out) {}

  bool full() const { return out_.size() >= limit_; }

  bool push(const Glyph& g, const Style& style) {
    if (g.width == 0) {
      attach(g.symbol);
    } else if (g.whitespace) {
      place_word();
      breaking_ = false;
      if (!row_has_word_) {
        if (row_width_ + g.width > width_) emit();  // indentation wider than the row
        add(Piece{std::string(g.symbol), g.width, true, &style});
      } else {
        gap_.push_back(Piece{std::string(g.symbol), g.width, true, &style});
        gap_width_ += g.width;
      }
    } else if (breaking_) {
      add_breaking(Piece{std::string(g.symbol), g.width, false, &style});
    } else {
      word_.push_back(Piece{std::string(g.symbol), g.width, false, &style});
      word_width_ += g.width;
      // A word wider than a row is broken anyway, so it is placed now rather than collected.
      if (word_width_ > width_) {
        place_word();
        breaking_ = true;
      }
    }
    return !full();
  }

  void finish() {
    place_word();
    for (Piece& p : gap_) {
      if (row_width_ + p.width > width_) break;
      add(std::move(p));
    }
    gap_.clear();
    emit();
  }

 private:
  struct Piece {
    std::string symbol;  // the glyph and the zero-width marks after it
    uint8_t width;
    bool whitespace;
    const Style* style;
  };

  void attach(std::string_view mark) {
    for (std::vector<Piece>* v : {&word_, &gap_, &row_})
      if (!v->empty()) {
        v->back().symbol.append(mark);
        return;
      }
  }
  void add(Piece p) {
    row_width_ += p.width;
    if (!p.whitespace) row_has_word_ = true;
    row_.push_back(std::move(p));
  }
  void add_breaking(Piece p) {
    if (row_width_ + p.width > width_ && row_width_ > 0) emit();
    add(std::move(p));
  }
  void place_word() {
    if (word_.empty()) return;
    if (row_has_word_ && row_width_ + gap_width_ + word_width_ > width_) {
      emit();
    } else {
      for (Piece& p : gap_) add(std::move(p));
    }
    gap_.clear();
    gap_width_ = 0;
    for (Piece& p : word_) add_breaking(std::move(p));
    word_.clear();
    word_width_ = 0;
  }
  void emit() {
    if (!full()) {
      Line line;
      line.style = source_.style;
      line.alignment = source_.alignment;
      for (const Piece& p : row_) {
        if (line.spans.empty() || !(line.spans.back().style == *p.style))
          line.spans.push_back(Span{std::string(), *p.style});
        line.spans.back().content += p.symbol;
      }
      out_.push_back(std::move(line));
    }
    row_.clear();
    row_width_ = 0;
    row_has_word_ = false;
  }

  const Line& source_;
  const uint32_t width_;
  const size_t limit_;
  std::vector<Line>& out_;
  std::vector<Piece> row_, word_, gap_;
  uint32_t row_width_ = 0, word_width_ = 0, gap_width_ = 0;
  bool row_has_word_ = false;
  bool breaking_ = false;  // inside a word too wide for a row
};

std::vector<Line> wrap_limited(const Text& text, uint16_t width, size_t limit) {
  std::vector<Line> out;
  if (width == 0) return out;
  for (const Line& line : text.lines) {
    if (out.size() >= limit) break;
    Wrapper wrapper(line, width, limit, out);
    for (const Span& span : line.spans) {
      bool more = true;
      for_each_glyph(span.content,
                     [&](const Glyph& g) { return more = wrapper.push(g, span.style); });
      if (!more) break;
    }
    wrapper.finish();
  }
  return out;
}

}  // namespace

std::vector<Line> wrap_lines(const Text& text, uint16_t width) {
  return wrap_limited(text, width, SIZE_MAX);
}

Rect Block::inner(const Rect& area) const {
  return borders ? area.inner(1) : area;
}

void Block::render(const Rect& area_in, Buffer& buf) const {
  const Rect area = area_in.intersection(buf.area());
  if (area.area() == 0) return;
  buf.set_style(area, style);
  if (borders) {
    const uint16_t r = area.right() - 1, b = area.bottom() - 1;
    for (uint16_t x = area.x; x <= r; ++x) {
      buf.set_string(x, area.y, HORIZONTAL, border_style);
      buf.set_string(x, b, HORIZONTAL, border_style);
    }
    for (uint16_t y = area.y; y <= b; ++y) {
      buf.set_string(area.x, y, VERTICAL, border_style);
      buf.set_string(r, y, VERTICAL, border_style);
    }
    buf.set_string(area.x, area.y, TOP_LEFT, border_style);
    buf.set_string(r, area.y, TOP_RIGHT, border_style);
    buf.set_string(area.x, b, BOTTOM_LEFT, border_style);
    buf.set_string(r, b, BOTTOM_RIGHT, border_style);
  }
  if (title) {
    const uint16_t x = borders ? area.x + 1 : area.x;
    const uint16_t room = borders ? (area.width > 2 ? area.width - 2 : 0) : area.width;
    if (room > 0) set_line(buf, x, area.y, *title, room);
  }
}

void Paragraph::render(const Rect& area_in, Buffer& buf) const {
  const Rect area = area_in.intersection(buf.area());
  if (area.area() == 0) return;
  buf.set_style(area, style);
  Rect inner = area;
  if (block) {
    block->render(area, buf);
    inner = block->inner(area);
  }
  if (inner.area() == 0) return;
  const std::vector<Line> wrapped =
      wrap ? wrap_limited(text, inner.width, size_t{scroll} + inner.height) : std::vector<Line>{};
  const std::vector<Line>& lines = wrap ? wrapped : text.lines;
  for (uint16_t row = 0; row < inner.height; ++row) {
    const size_t index = size_t{scroll} + row;
    if (index >= lines.size()) break;
    const Line& line = lines[index];
    uint16_t x = inner.x;
    if (line.alignment.value_or(alignment) == Alignment::Center) {
      const uint16_t w = line.width();
      if (w < inner.width) x += (inner.width - w) / 2;
    }
    set_line(buf, x, inner.y + row, line, inner.right() - x);
  }
}

void List::render(const Rect& area_in, Buffer& buf, ListState& state) const {
  const Rect area = area_in.intersection(buf.area());
  buf.set_style(area, style);
  Rect inner = area;
  if (block) {
    block->render(area, buf);
    inner = block->inner(area);
  }
  if (items.empty()) {
    state.offset = 0;
    return;
  }
  const size_t count = items.size();
  if (state.selected) state.selected = std::min(*state.selected, count - 1);
  const auto height_of = [&](size_t i) { return items[i].content.lines.size(); };

  // Scroll just far enough that the selected row is shown whole (or first, when it is taller
  // than the list).
  size_t offset = std::min(state.offset, count - 1);
  if (state.selected) {
    const size_t sel = *state.selected;
    if (sel < offset) offset = sel;
    size_t used = 0;
    for (size_t i = offset; i <= sel; ++i) used += height_of(i);
    while (offset < sel && used > inner.height) used -= height_of(offset++);
  }
  state.offset = offset;
  if (inner.area() == 0) return;

  // Rows are indented by the symbol only while a row is selected, so lists without a
  // selection use their whole width.
  const uint16_t symbol_width = state.selected ? text_width(highlight_symbol) : 0;
  const std::string blank(symbol_width, ' ');
  uint32_t y = inner.y;
  for (size_t i = offset; i < count && y < inner.bottom(); ++i) {
    const size_t h = height_of(i);
    if (i != offset && y + h > inner.bottom()) break;
    const auto shown = static_cast<uint16_t>(std::min<uint32_t>(h, inner.bottom() - y));
    const Rect row{inner.x, static_cast<uint16_t>(y), inner.width, shown};
    const Style row_style = style.patch(items[i].style);
    buf.set_style(row, items[i].style);
    const bool selected = state.selected == i;
    for (uint16_t j = 0; j < shown; ++j) {
      const auto line_y = static_cast<uint16_t>(y + j);
      uint16_t x = inner.x;
      if (symbol_width > 0)
        x = buf.set_string(x, line_y, selected && j == 0 ? highlight_symbol : blank, row_style,
                           inner.width);
      if (x < inner.right()) set_line(buf, x, line_y, items[i].content.lines[j], inner.right() - x);
    }
    if (selected) buf.set_style(row, highlight_style);
    y += h;
  }
}

void Tabs::render(const Rect& area_in, Buffer& buf) const {
  const Rect area = area_in.intersection(buf.area());
  if (area.area() == 0) return;
  buf.set_style(area, style);
  const uint16_t y = area.y, right = area.right();
  uint16_t x = area.x;
  const auto put = [&](std::string_view text) {
    if (x < right) x = buf.set_string(x, y, text, Style{}, right - x);
    return x < right;
  };
  for (size_t i = 0; i < titles.size(); ++i) {
    if (!put(padding)) break;
    const uint16_t start = x;
    x = set_line(buf, x, y, titles[i], right - x);
    if (i == selected)
      buf.set_style(Rect{start, y, static_cast<uint16_t>(x - start), 1}, highlight_style);
    if (!put(padding)) break;
    if (i + 1 < titles.size() && !put(divider)) break;
  }
}

void Clear::render(const Rect& area, Buffer& buf) const {
  buf.reset_rect(area);
}

}  // namespace ferrylo::tui
