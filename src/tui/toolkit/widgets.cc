#include "tui/toolkit/widgets.h"

#include <algorithm>

#include "tui/toolkit/glyphs.h"

namespace ferrylo::tui {
namespace {

constexpr uint32_t TAB_WIDTH = 8;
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

// How many rows a wrap may still give, shared by the lines of one text.
struct RowBudget {
  size_t produced = 0;
  size_t limit = SIZE_MAX;
  bool full() const { return produced >= limit; }
};

// Word wrap that keeps white space where the text has it: leading spaces stay, the white space
// at a break is dropped, a word that does not fit on an empty row is broken at the edge. It runs
// as one pass over the glyphs of one line and stops once the budget is spent, so a frame that
// shows the top of a long text does not wrap all of it. Rows go to `out` when it is given, and
// where each row starts in the text to `starts` when that is given; a wrap started afresh at such
// a start gives the same rows as the one that recorded it.
class Wrapper {
 public:
  Wrapper(Style line_style, std::optional<Alignment> alignment, uint32_t width, RowBudget& budget,
          std::vector<Line>* out, std::vector<TextPos>* starts, TextPos line_start)
      : line_style_(line_style),
        alignment_(alignment),
        width_(width),
        budget_(budget),
        out_(out),
        starts_(starts),
        line_start_(line_start) {}

  bool push(const Glyph& g, const Style& style, TextPos at) {
    if (g.width == 0) {
      attach(g.symbol);
    } else if (g.whitespace) {
      place_word();
      breaking_ = false;
      if (!row_has_word_) {
        if (row_width_ + g.width > width_) emit();  // indentation wider than the row
        add(Piece{std::string(g.symbol), g.width, true, &style, at});
      } else {
        gap_.push_back(Piece{std::string(g.symbol), g.width, true, &style, at});
        gap_width_ += g.width;
      }
    } else if (breaking_) {
      add_breaking(Piece{std::string(g.symbol), g.width, false, &style, at});
    } else {
      word_.push_back(Piece{std::string(g.symbol), g.width, false, &style, at});
      word_width_ += g.width;
      // A word wider than a row is broken anyway, so it is placed now rather than collected.
      if (word_width_ > width_) {
        place_word();
        breaking_ = true;
      }
    }
    return !budget_.full();
  }

  // A Tab: spaces to the next tab stop of the row, white space like any other.
  bool push_tab(const Style& style, TextPos at) {
    place_word();
    breaking_ = false;
    const uint32_t col = row_width_ + gap_width_;
    const uint32_t spaces = TAB_WIDTH - col % TAB_WIDTH;
    const Glyph space{" ", 1, true, at.offset, at.offset + 1, U' '};
    for (uint32_t i = 0; i < spaces; ++i) push(space, style, at);
    return !budget_.full();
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
    TextPos at;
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
    if (!budget_.full()) {
      if (starts_) starts_->push_back(row_.empty() || first_row_ ? line_start_ : row_.front().at);
      if (out_) {
        Line line;
        line.style = line_style_;
        line.alignment = alignment_;
        for (const Piece& p : row_) {
          if (line.spans.empty() || !(line.spans.back().style == *p.style))
            line.spans.push_back(Span{std::string(), *p.style});
          line.spans.back().content += p.symbol;
        }
        out_->push_back(std::move(line));
      }
      ++budget_.produced;
    }
    first_row_ = false;
    row_.clear();
    row_width_ = 0;
    row_has_word_ = false;
  }

  const Style line_style_;
  const std::optional<Alignment> alignment_;
  const uint32_t width_;
  RowBudget& budget_;
  std::vector<Line>* out_;
  std::vector<TextPos>* starts_;
  const TextPos line_start_;
  std::vector<Piece> row_, word_, gap_;
  uint32_t row_width_ = 0, word_width_ = 0, gap_width_ = 0;
  bool row_has_word_ = false;
  bool breaking_ = false;  // inside a word too wide for a row
  bool first_row_ = true;  // the first row starts where the line does
};

std::vector<Line> wrap_limited(const Text& text, uint16_t width, size_t limit) {
  std::vector<Line> out;
  if (width == 0) return out;
  RowBudget budget{0, limit};
  for (const Line& line : text.lines) {
    if (budget.full()) break;
    Wrapper wrapper(line.style, line.alignment, width, budget, &out, nullptr, TextPos{});
    for (const Span& span : line.spans) {
      bool more = true;
      for_each_glyph(span.content,
                     [&](const Glyph& g) { return more = wrapper.push(g, span.style, TextPos{}); });
      if (!more) break;
    }
    wrapper.finish();
  }
  return out;
}

// Wraps `parts` (each starting a line of its own; a line feed, with a carriage return before
// it, starts another) from `from` until the budget is spent or the text ends. Reads no further
// than the rows it gives.
void wrap_parts(const std::vector<std::string_view>& parts, uint16_t width, const Style& style,
                TextPos from, RowBudget& budget, std::vector<Line>* out,
                std::vector<TextPos>* starts) {
  if (width == 0) return;
  TextPos pos = from;
  while (pos.part < parts.size() && !budget.full()) {
    const std::string_view part = parts[pos.part];
    Wrapper wrapper(Style{}, std::nullopt, width, budget, out, starts, pos);
    size_t at = pos.offset;
    bool line_feed = false;
    while (at < part.size()) {
      if (part[at] == '\n') {
        ++at;
        line_feed = true;
        break;
      }
      if (part[at] == '\r' && at + 1 < part.size() && part[at + 1] == '\n') {
        at += 2;
        line_feed = true;
        break;
      }
      if (part[at] == '\t') {
        if (!wrapper.push_tab(style, TextPos{pos.part, at++})) return;
        continue;
      }
      const Glyph g = next_glyph(part, at);
      at = g.end;
      if (!wrapper.push(g, style, TextPos{pos.part, g.offset})) return;
    }
    wrapper.finish();
    pos = line_feed ? TextPos{pos.part, at} : TextPos{pos.part + 1, 0};
  }
}

// Makes the cache know the starts of rows up to `row` (or all, when the text has fewer).
void extend_cache(const std::vector<std::string_view>& parts, uint16_t width, WrapCache& cache,
                  size_t row) {
  constexpr size_t STEP = 4096;
  while (!cache.complete && cache.row_starts.size() <= row) {
    std::vector<TextPos> starts;
    const size_t known = cache.row_starts.size();
    RowBudget budget{0, std::max(STEP, row + 2 - known)};
    // The last known row is wrapped again: its start comes back first.
    wrap_parts(parts, width, Style{}, cache.row_starts.back(), budget, nullptr, &starts);
    if (starts.size() < budget.limit) cache.complete = true;
    cache.row_starts.insert(cache.row_starts.end(),
                            starts.begin() + std::min<size_t>(1, starts.size()), starts.end());
  }
}

void prepare_cache(WrapCache& cache, uint16_t width, uint64_t key) {
  if (cache.width == width && cache.key == key && !cache.row_starts.empty()) return;
  cache.width = width;
  cache.key = key;
  cache.row_starts.assign(1, TextPos{});
  cache.complete = false;
}

}  // namespace

void forget_rows_from(WrapCache& cache, TextPos from) {
  // The starts are in text order.
  const auto first_after =
      std::partition_point(cache.row_starts.begin(), cache.row_starts.end(), [&](const TextPos& p) {
        return p.part < from.part || (p.part == from.part && p.offset < from.offset);
      });
  size_t keep = static_cast<size_t>(first_after - cache.row_starts.begin());
  // The row holding `from` may take a word from the row before or give one to it; the rows
  // before that one keep their starts.
  keep = std::max<size_t>(1, keep > 2 ? keep - 2 : 1);
  if (keep < cache.row_starts.size()) cache.row_starts.resize(keep);
  cache.complete = false;
}

std::vector<Line> wrap_lines(const Text& text, uint16_t width) {
  return wrap_limited(text, width, SIZE_MAX);
}

std::vector<Line> wrap_source(const std::vector<std::string_view>& parts, uint16_t width,
                              TextPos from, size_t limit) {
  std::vector<Line> out;
  RowBudget budget{0, limit};
  wrap_parts(parts, width, Style{}, from, budget, &out, nullptr);
  return out;
}

size_t wrapped_row_count(const std::vector<std::string_view>& parts, uint16_t width,
                         WrapCache& cache, uint64_t key) {
  if (width == 0) return 0;
  prepare_cache(cache, width, key);
  extend_cache(parts, width, cache, SIZE_MAX - 1);
  return cache.row_starts.size();
}

std::vector<TextPos> wrapped_row_starts(const std::vector<std::string_view>& parts,
                                        uint16_t width) {
  std::vector<TextPos> starts;
  RowBudget budget;
  wrap_parts(parts, width, Style{}, TextPos{}, budget, nullptr, &starts);
  return starts;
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
  std::vector<Line> wrapped;
  size_t skip = scroll;
  if (!source.empty()) {
    TextPos from{};
    if (cache) {
      prepare_cache(*cache, inner.width, cache_key);
      extend_cache(source, inner.width, *cache, skip);
      if (skip >= cache->row_starts.size()) return;  // scrolled past the end
      from = cache->row_starts[skip];
      skip = 0;
    }
    RowBudget budget{0, skip + inner.height};
    wrap_parts(source, inner.width, source_style, from, budget, &wrapped, nullptr);
  } else if (wrap) {
    wrapped = wrap_limited(text, inner.width, size_t{scroll} + inner.height);
  }
  const std::vector<Line>& lines = wrap || !source.empty() ? wrapped : text.lines;
  for (uint16_t row = 0; row < inner.height; ++row) {
    const size_t index = skip + row;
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
