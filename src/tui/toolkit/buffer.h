#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/toolkit/style.h"

namespace ferrylo::tui {

// A rectangle of character cells.
struct Rect {
  uint16_t x = 0, y = 0, width = 0, height = 0;

  uint32_t area() const { return uint32_t{width} * height; }
  uint16_t left() const { return x; }
  uint16_t top() const { return y; }
  uint16_t right() const { return static_cast<uint16_t>(x + width); }    // one past
  uint16_t bottom() const { return static_cast<uint16_t>(y + height); }  // one past
  // Shrunk by `margin` cells on every side (empty when too small).
  Rect inner(uint16_t margin) const;
  Rect intersection(const Rect& other) const;
  bool operator==(const Rect&) const = default;
};

// One cell: the text drawn there (one grapheme cluster, or empty after a wide one) and its look.
struct Cell {
  std::string symbol = " ";
  std::optional<Color> fg;
  std::optional<Color> bg;
  uint8_t modifiers = NONE;

  void set_style(const Style& style);
  void reset() { *this = Cell{}; }
  bool operator==(const Cell&) const = default;
};

// What one frame draws into: `area` cells, row by row.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area);

  const Rect& area() const { return area_; }
  bool contains(uint16_t x, uint16_t y) const;
  // A point outside the area gives a scratch cell that nothing reads.
  Cell& at(uint16_t x, uint16_t y);
  const Cell& at(uint16_t x, uint16_t y) const;
  void reset();
  void resize(Rect area);
  // Resets every cell of `rect`; a wide character cut by its edge is blanked whole.
  void reset_rect(const Rect& rect);

  // Writes `text` from (x, y) with `style` laid over the cells, cut at `max_width` columns and at
  // the buffer's right edge; returns the column after the last one written. Control characters
  // and broken UTF-8 show as U+FFFD, so nothing written can reach the terminal as a command. Each
  // grapheme cluster (an emoji sequence, a flag, a letter with its marks) takes one cell; a wide
  // one takes its cell and an empty one after it.
  uint16_t set_string(uint16_t x, uint16_t y, std::string_view text, const Style& style,
                      uint16_t max_width = UINT16_MAX);
  // Lays `style` over every cell of `rect`.
  void set_style(const Rect& rect, const Style& style);

  // One row as plain text (cells' symbols joined), for tests.
  std::string row_text(uint16_t y) const;

  struct Update {
    uint16_t x, y;
    const Cell* cell;
  };
  // The cells of this buffer that differ from `previous` (same area), in row order.
  std::vector<Update> diff(const Buffer& previous) const;

 private:
  Rect area_;
  std::vector<Cell> cells_;
};

// Columns a text takes in a cell grid, cluster by cluster: East Asian wide characters, emoji and
// emoji sequences take two, combining marks and other zero-width characters none, a control
// character the one of the U+FFFD shown in its place.
uint16_t text_width(std::string_view text);
// The same for one scalar value.
uint8_t char_width(char32_t c);

}  // namespace ferrylo::tui
