#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tui/toolkit/buffer.h"
#include "tui/toolkit/text.h"

// Immediate-mode widgets: each frame builds them afresh and renders them into a Buffer.
namespace ferrylo::tui {

// A bordered box (all four sides, rounded corners ╭ ╮ ╰ ╯, │ and ─) with an optional title
// on the top border at the left; `style` fills the whole box first.
struct Block {
  bool borders = true;
  Style border_style;
  Style style;
  std::optional<Line> title;

  Rect inner(const Rect& area) const;
  void render(const Rect& area, Buffer& buf) const;
};

// Text in an optional block: cut at the right edge, or wrapped at word boundaries without
// trimming leading spaces; each line aligned left or centred; `scroll` lines skipped from the
// top (after wrapping). `style` is laid over the area first.
struct Paragraph {
  Text text;
  Style style;
  std::optional<Block> block;
  bool wrap = false;
  Alignment alignment = Alignment::Left;
  uint16_t scroll = 0;

  void render(const Rect& area, Buffer& buf) const;
};

// The lines `text` takes when wrapped into `width` columns as Paragraph wraps it.
std::vector<Line> wrap_lines(const Text& text, uint16_t width);

struct ListItem {
  Text content;  // one or more lines
  Style style;
};

struct ListState {
  std::optional<size_t> selected;
  size_t offset = 0;  // the first item shown; moved just far enough to show `selected`
};

// Rows of one or more lines each. The selected row (a selection past the end means the last
// row) takes `highlight_style` over its whole width and shows `highlight_symbol` before its
// first line; other rows are indented by the symbol's width. Without a selection no row is
// indented. Only whole rows are shown, except a first row taller than the list, which is cut.
struct List {
  std::vector<ListItem> items;
  std::optional<Block> block;
  Style style;
  Style highlight_style;
  std::string highlight_symbol;

  void render(const Rect& area, Buffer& buf, ListState& state) const;
};

// Titles in one row: `padding` before and after each title, `divider` between two titles;
// the selected title takes `highlight_style` over `style`.
struct Tabs {
  std::vector<Line> titles;
  size_t selected = 0;
  Style style;
  Style highlight_style;
  std::string divider = " ";
  std::string padding = " ";

  void render(const Rect& area, Buffer& buf) const;
};

// Blanks every cell of the area (before an overlay is drawn on it).
struct Clear {
  void render(const Rect& area, Buffer& buf) const;
};

}  // namespace ferrylo::tui
