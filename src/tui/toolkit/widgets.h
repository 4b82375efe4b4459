#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// A place in a text given as parts: the part and the byte offset in it.
struct TextPos {
  size_t part = 0;
  size_t offset = 0;
  bool operator==(const TextPos&) const = default;
};

// Where the rows of a lazily wrapped text start, as far as a frame needed them; kept between
// frames by the owner of the text, with `key` naming the text's revision. Not part of any
// state: two caches always compare equal.
struct WrapCache {
  uint16_t width = 0;
  uint64_t key = 0;
  std::vector<TextPos> row_starts;  // from row 0 on
  bool complete = false;            // the last row is known
  bool operator==(const WrapCache&) const { return true; }
};

// The text behind `cache` changed from `from` on (an edit at the end of a draft): the rows that
// start well before it stay known, so the next frame wraps only the text from there.
void forget_rows_from(WrapCache& cache, TextPos from);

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
  // In place of `text`, for texts of any size: parts in `source_style`, each starting a line of
  // its own, always wrapped (a Tab as spaces to the next stop, every 8 columns), and read only as
  // far as the rows shown. With `cache` (whose owner bumps `cache_key` whenever the text changes) a
  // scrolled frame starts at its first row instead of wrapping the rows above it again.
  std::vector<std::string_view> source;
  Style source_style;
  WrapCache* cache = nullptr;
  uint64_t cache_key = 0;

  void render(const Rect& area, Buffer& buf) const;
};

// The lines `text` takes when wrapped into `width` columns as Paragraph wraps it.
std::vector<Line> wrap_lines(const Text& text, uint16_t width);
// The same for a source of parts, from `from`, at most `limit` rows.
std::vector<Line> wrap_source(const std::vector<std::string_view>& parts, uint16_t width,
                              TextPos from = {}, size_t limit = SIZE_MAX);
// Where each of those rows starts.
std::vector<TextPos> wrapped_row_starts(const std::vector<std::string_view>& parts, uint16_t width);
// The number of rows of a source, through (and filling) its cache.
size_t wrapped_row_count(const std::vector<std::string_view>& parts, uint16_t width,
                         WrapCache& cache, uint64_t key);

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
