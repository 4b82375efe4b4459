/*
 * Builds the dashboard's styles, panels and list rows as plain values, holding no state between
 * calls. The text styles name only a foreground; the background comes from the style that
 * panel_block gives its block, so the paragraph builders all go through it.
 */
#include "tui/theme.h"

#include <utility>

#include "util/compiler_warnings.h"

namespace ferrylo::tui {

Style body_style() {
  return Style::with_fg(FOREGROUND);
}
Style muted_style() {
  return Style::with_fg(MUTED);
}
Style row_title_style() {
  return Style::with_fg(FOREGROUND).bold();
}
// Names both colours, so that laying it over a cell with Cell::set_style replaces the foreground a
// title or detail line had there.
Style highlight_style() {
  return Style::with_fg(BACKGROUND).bg_color(ACCENT).bold();
}

// The title gets a space on each side: "Loading" becomes " Loading ".
Block panel_block(std::string_view title) {
  Block block;
  block.border_style = Style::with_fg(ACCENT);
  block.style = Style::with_bg(BACKGROUND);
  FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
  block.title = Line(" " + std::string(title) + " ", row_title_style());
  FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_END
  return block;
}

Paragraph panel_text(std::string_view text, std::string_view title) {
  Paragraph paragraph;
  paragraph.text = Text::from(text, body_style());
  paragraph.block = panel_block(title);
  paragraph.wrap = true;
  return paragraph;
}

Paragraph panel_source(std::vector<std::string_view> parts, std::string_view title) {
  Paragraph paragraph;
  // Moves only the vector of views; the bytes they point to stay with the caller.
  paragraph.source = std::move(parts);
  paragraph.source_style = body_style();
  paragraph.block = panel_block(title);
  paragraph.wrap = true;
  return paragraph;
}

Paragraph render_loading_panel(std::string_view message) {
  Paragraph paragraph;
  paragraph.text = Text::from(message, body_style());
  paragraph.block = panel_block("Loading");
  // Unlike panel_text, this leaves `wrap` at the paragraph's default.
  paragraph.alignment = Alignment::Center;
  return paragraph;
}

// With nullopt as `block`, the list gets no panel of its own.
List themed_list(std::vector<ListItem> items, std::optional<Block> block) {
  List list;
  list.items = std::move(items);
  list.block = std::move(block);
  list.highlight_style = highlight_style();
  list.highlight_symbol = std::string(HIGHLIGHT_SYMBOL);
  return list;
}

ListItem two_line_row(std::string title, std::string detail) {
  ListItem item;
  // Push order is row order: the title has to go in before the detail.
  item.content.push(Line(std::move(title), row_title_style()));
  item.content.push(Line(std::move(detail), muted_style()));
  return item;
}

}  // namespace ferrylo::tui
