#include "tui/toolkit/buffer.h"

#include <utf8proc.h>

#include <algorithm>

#include "tui/toolkit/glyphs.h"
#include "util/compiler_warnings.h"
#include "util/utf8.h"

namespace ferrylo::tui {
namespace {

uint16_t clamp16(uint32_t v) {
  return static_cast<uint16_t>(std::min<uint32_t>(v, UINT16_MAX));
}

// Cells hold one glyph each, already made safe, so most symbols are a single ASCII byte.
size_t symbol_width(const std::string& symbol) {
  if (symbol.size() == 1) return 1;
  return symbol.empty() ? 0 : text_width(symbol);
}

}  // namespace

Rect Rect::inner(uint16_t margin) const {
  const uint32_t twice = uint32_t{margin} * 2;
  if (width < twice || height < twice) return Rect{x, y, 0, 0};
  return Rect{clamp16(uint32_t{x} + margin), clamp16(uint32_t{y} + margin),
              static_cast<uint16_t>(width - twice), static_cast<uint16_t>(height - twice)};
}

Rect Rect::intersection(const Rect& other) const {
  const uint32_t x1 = std::max(x, other.x), y1 = std::max(y, other.y);
  const uint32_t x2 = std::min<uint32_t>(uint32_t{x} + width, uint32_t{other.x} + other.width);
  const uint32_t y2 = std::min<uint32_t>(uint32_t{y} + height, uint32_t{other.y} + other.height);
  if (x2 <= x1 || y2 <= y1) return Rect{static_cast<uint16_t>(x1), static_cast<uint16_t>(y1), 0, 0};
  return Rect{static_cast<uint16_t>(x1), static_cast<uint16_t>(y1), static_cast<uint16_t>(x2 - x1),
              static_cast<uint16_t>(y2 - y1)};
}

void Cell::set_style(const Style& style) {
  if (style.fg) fg = style.fg;
  if (style.bg) bg = style.bg;
  modifiers |= style.add_modifiers;
}

uint8_t char_width(char32_t c) {
  if (util::is_terminal_control(c)) return 1;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return static_cast<uint8_t>(std::clamp(w, 0, 2));
}

uint16_t text_width(std::string_view text) {
  uint32_t total = 0;
  for_each_glyph(text, [&](const Glyph& g) {
    total += g.width;
    return true;
  });
  return clamp16(total);
}

Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

bool Buffer::contains(uint16_t x, uint16_t y) const {
  return x >= area_.x && y >= area_.y && uint32_t{x} < uint32_t{area_.x} + area_.width &&
         uint32_t{y} < uint32_t{area_.y} + area_.height;
}

Cell& Buffer::at(uint16_t x, uint16_t y) {
  static thread_local Cell scratch;
  if (!contains(x, y)) {
    scratch.reset();
    return scratch;
  }
  return cells_[size_t{uint16_t(y - area_.y)} * area_.width + uint16_t(x - area_.x)];
}

const Cell& Buffer::at(uint16_t x, uint16_t y) const {
  static const Cell blank;
  if (!contains(x, y)) return blank;
  return cells_[size_t{uint16_t(y - area_.y)} * area_.width + uint16_t(x - area_.x)];
}

void Buffer::reset() {
  for (Cell& c : cells_) c.reset();
}

void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(area.area(), Cell{});
}

// A wide character is a cell with its symbol followed by one with an empty symbol. Before cells
// x .. x+width-1 of row y are overwritten, the halves of wide characters that stick out of that
// range are blanked, so the grid never holds half a character.
static void release_wide_neighbours(Buffer& buf, uint16_t x, uint16_t width, uint16_t y) {
  if (width == 0) return;
  FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
  if (buf.at(x, y).symbol.empty() && x > buf.area().x) buf.at(x - 1, y).symbol = " ";
  const uint32_t after = uint32_t{x} + width;
  if (after < buf.area().right() && buf.at(static_cast<uint16_t>(after), y).symbol.empty())
    buf.at(static_cast<uint16_t>(after), y).symbol = " ";
  FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_END
}

void Buffer::reset_rect(const Rect& rect) {
  const Rect r = rect.intersection(area_);
  for (uint16_t y = r.y; y < r.bottom(); ++y) {
    release_wide_neighbours(*this, r.x, r.width, y);
    for (uint16_t x = r.x; x < r.right(); ++x) at(x, y).reset();
  }
}

uint16_t Buffer::set_string(uint16_t x, uint16_t y, std::string_view text, const Style& style,
                            uint16_t max_width) {
  if (!contains(x, y)) return x;
  const uint32_t limit = std::min<uint32_t>(area_.right(), uint32_t{x} + max_width);
  uint32_t col = x;
  Cell* last = nullptr;
  for_each_glyph(text, [&](const Glyph& g) {
    if (g.width == 0) {  // a cluster with nothing to show joins the cell before it
      if (last) last->symbol.append(g.symbol);
      return true;
    }
    if (col + g.width > limit) return false;
    const auto cx = static_cast<uint16_t>(col);
    release_wide_neighbours(*this, cx, g.width, y);
    Cell& cell = at(cx, y);
    cell.symbol.assign(g.symbol);
    cell.set_style(style);
    for (uint16_t i = 1; i < g.width; ++i) {
      Cell& rest = at(static_cast<uint16_t>(cx + i), y);
      rest.symbol.clear();
      rest.set_style(style);
    }
    last = &cell;
    col += g.width;
    return true;
  });
  return static_cast<uint16_t>(col);
}

void Buffer::set_style(const Rect& rect, const Style& style) {
  const Rect r = rect.intersection(area_);
  for (uint16_t y = r.y; y < r.bottom(); ++y)
    for (uint16_t x = r.x; x < r.right(); ++x) at(x, y).set_style(style);
}

std::string Buffer::row_text(uint16_t y) const {
  std::string out;
  if (y < area_.y || y >= area_.bottom()) return out;
  for (uint16_t x = area_.x; x < area_.right(); ++x) out += at(x, y).symbol;
  return out;
}

std::vector<Buffer::Update> Buffer::diff(const Buffer& previous) const {
  std::vector<Update> updates;
  if (previous.area_ != area_) {
    for (uint16_t y = area_.y; y < area_.bottom(); ++y)
      for (uint16_t x = area_.x; x < area_.right(); ++x) updates.push_back({x, y, &at(x, y)});
    return updates;
  }
  // A wide character drawn covers the cell after it; one replaced may leave that cell showing
  // stale content on the terminal, so it is written again even when it looks unchanged. A cell
  // whose width terminals may count differently, written or replaced, may have shifted what the
  // terminal shows after it, so the rest of its row is written again.
  size_t skip = 0, invalidated = 0;
  bool rest_of_row = false;
  for (size_t i = 0; i < cells_.size(); ++i) {
    const Cell& now = cells_[i];
    const Cell& before = previous.cells_[i];
    const bool changed = now != before;
    if (skip == 0 && (changed || invalidated > 0 || rest_of_row)) {
      updates.push_back({static_cast<uint16_t>(area_.x + i % area_.width),
                         static_cast<uint16_t>(area_.y + i / area_.width), &now});
    }
    if (changed && (is_unsteady_symbol(now.symbol) || is_unsteady_symbol(before.symbol)))
      rest_of_row = true;
    const size_t now_width = symbol_width(now.symbol), before_width = symbol_width(before.symbol);
    skip = now_width > 1 ? now_width - 1 : 0;
    const size_t affected = std::max({now_width, before_width, invalidated});
    invalidated = affected > 0 ? affected - 1 : 0;
    if (i % area_.width == size_t{area_.width} - 1) {
      skip = invalidated = 0;
      rest_of_row = false;
    }
  }
  return updates;
}

}  // namespace ferrylo::tui
