/*
 * Paints one whole frame from the app state. A terminal under the minimum size gets only a
 * message; otherwise draw splits the screen into header, page and footer, hands the middle to
 * draw_page, and paints an open overlay last so that it covers what lies beneath. Widgets are
 * rebuilt for each frame, while the wrapped rows of long texts are cached in the overlays
 * themselves. The status line is fitted here, since only the drawing knows how many columns it
 * has.
 */
#include "tui/draw.h"

#include <algorithm>
#include <array>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tui/pages.h"
#include "tui/theme.h"
#include "tui/toolkit/layout.h"
#include "tui/toolkit/widgets.h"
#include "util/time.h"

namespace ferrylo::tui {
namespace {

// The size is spelled out in this text and in the shorter ones, not built from MIN_COLUMNS and
// MIN_ROWS, so a change to those constants has to be repeated here.
constexpr std::string_view TOO_SMALL_TEXT =
    "Ferrylo TUI\n"
    "\n"
    "This view needs a little more room.\n"
    "Resize the terminal to at least 72x24.\n"
    "\n"
    "Tip: ferrylo-cli status still works well\n"
    "in very small terminal sessions.";
// Where that does not fit even wrapped, the same said in less, down to what a few cells hold.
constexpr std::string_view TOO_SMALL_SHORTER[] = {
    "Ferrylo TUI\n"
    "This view needs a little more room.\n"
    "Resize the terminal to at least 72x24.\n"
    "Tip: ferrylo-cli status still works well\n"
    "in very small terminal sessions.",
    "This view needs a little more room.\n"
    "Resize the terminal to at least 72x24.",
    "Resize to at least 72x24.",
    "72x24",
};

// The fewest columns a name in the status line is squeezed to: enough for the start of a name and
// its extension.
constexpr uint16_t STATUS_NAME_FLOOR = 12;

constexpr std::string_view HINTS_FILTER =
    "Filter mode: type to narrow the stream, Enter applies, Esc cancels.";
constexpr std::string_view HINTS_MENU =
    "Menu focus  Left/Right switch pages  Down or Tab enter page  n note  a actions  q quit";
constexpr std::string_view HINTS_PAGE =
    "Page focus  Left/Esc menu  j/k move  Enter inspect  o open  m later  x done  v revoke";

// Info leaves the switch and takes the accent color below. There is no default case, so a compiler
// that checks enum switches can point out a tone added without a color.
Color tone_color(StatusTone tone) {
  switch (tone) {
    case StatusTone::Success:
      return SUCCESS;
    case StatusTone::Warning:
      return WARNING;
    case StatusTone::Error:
      return Color{255, 107, 107};
    case StatusTone::Info:
      break;
  }
  return ACCENT;
}

Paragraph plain_paragraph(std::string_view text, Style style, bool wrap) {
  Paragraph paragraph;
  paragraph.text = Text::from(text, style);
  paragraph.wrap = wrap;
  return paragraph;
}

// Whether `text`, wrapped into `area`, fits it whole: every row shown, no word broken.
bool fits_whole(std::string_view text, const Rect& area) {
  if (area.area() == 0) return false;
  uint16_t longest_word = 0;
  for (const Line& line : Text::from(text).lines) {
    for (const Span& span : line.spans) {
      // Walks the words between spaces. In "ab cde" the first step finds the space at 2 and
      // measures 2 columns, the next runs from 3 to the end and measures 3, and `at` becomes 7,
      // past the size of 6, which ends the loop. The min turns a missing space into the end of the
      // text.
      for (size_t at = 0; at <= span.content.size();) {
        const size_t space = std::min(span.content.find(' ', at), span.content.size());
        longest_word = std::max(longest_word,
                                text_width(std::string_view(span.content).substr(at, space - at)));
        at = space + 1;
      }
    }
  }
  // Both tests are needed: a word wider than the area would be broken across rows, and the row
  // count alone could still fit.
  return longest_word <= area.width &&
         wrap_lines(Text::from(text), area.width).size() <= area.height;
}

// The panel's message, wrapped, or said in less where it would not show whole; where only the
// panel's borders keep it from showing, without them. Nothing where not even the least fits.
void draw_too_small(Frame& frame) {
  const Rect area = frame.size();
  const Block block = panel_block("Terminal too small");
  // Order matters: the first text that fits is drawn, so longer ones must stand before shorter
  // ones.
  std::vector<std::string_view> texts{TOO_SMALL_TEXT};
  texts.insert(texts.end(), std::begin(TOO_SMALL_SHORTER), std::end(TOO_SMALL_SHORTER));
  for (const std::string_view text : texts) {
    // Borders are given up before words are. The last text, "72x24", still shows in five columns
    // and one row; anything smaller leaves the frame empty.
    for (const bool bordered : {true, false}) {
      if (!fits_whole(text, bordered ? block.inner(area) : area)) continue;
      Paragraph paragraph;
      paragraph.text = Text::from(text, body_style());
      if (bordered) paragraph.block = block;
      paragraph.wrap = true;
      paragraph.alignment = Alignment::Center;
      frame.render_widget(paragraph, area);
      return;
    }
  }
}

void draw_header(const TuiApp& app, Frame& frame, const Rect& area) {
  const Block block = panel_block("Ferrylo TUI");
  const Rect inner = block.inner(area);
  frame.render_widget(block, area);
  const std::array rows_spec{Constraint::length(1), Constraint::length(2)};
  const auto rows = split(inner, Direction::Vertical, rows_spec);

  const std::vector<storage::ItemView>* items = item_list(app);
  const std::optional<relay::PairStatus>* remote =
      app.snapshot ? &app.snapshot->status.remote : nullptr;
  // False both before the first snapshot, when `remote` is null, and when the snapshot holds no
  // relay status. Either way the header reads "offline remote" and "0 linked", and the
  // dereferences below are reached only when there is a value.
  const bool online = remote != nullptr && remote->has_value();
  const std::string local = std::to_string(items ? items->size() : 0) + " local";
  const std::string remote_count =
      (online ? std::to_string((*remote)->item_count) : std::string("offline")) + " remote";
  const std::string linked = std::to_string(online ? linked_device_count(**remote) : 0) + " linked";

  const Style separator = muted_style();
  Line counts(std::vector<Span>{
      {std::string(TAGLINE) + "  ", row_title_style()},
      {local, Style::with_fg(ACCENT)},
      {"  |  ", separator},
      {remote_count, Style::with_fg(ACCENT)},
      {"  |  ", separator},
      {linked, Style::with_fg(ACCENT)},
      {"  |  ", separator},
      {app.page_focused ? "page focus" : "menu focus", Style::with_fg(WARNING)},
  });
  Paragraph first;
  first.text.push(std::move(counts));
  frame.render_widget(first, rows[0]);

  Tabs tabs;
  // The order must match the page enum, whose value is cast to the tab index below. The Stream
  // title counts the items that pass the filter, while the line above counts all of them: 40 items
  // with 3 matches read "40 local" and "Stream (3)".
  tabs.titles = {
      Line(" Dashboard "),
      Line(" Stream (" + std::to_string(filtered_item_indices(app).size()) + ") "),
      Line(" Devices "),
      Line(" Help "),
  };
  tabs.selected = static_cast<size_t>(app.page);
  tabs.style = muted_style();
  tabs.highlight_style = app.page_focused ? Style::with_fg(ACCENT).bold().underlined()
                                          : Style::with_fg(FOREGROUND).bg_color(ACCENT).bold();
  // The split gives the tabs two rows, but they use only the first, which leaves a blank row under
  // them. The min also allows for a height of zero.
  const Rect tab_row{rows[1].x, rows[1].y, rows[1].width,
                     static_cast<uint16_t>(std::min<uint16_t>(rows[1].height, 1))};
  frame.render_widget(tabs, tab_row);
}

std::string last_refresh_text(const TuiApp& app) {
  if (!app.last_refresh) return "--:--:--";
  // The wall-clock reading the refresh recorded, whatever the zone is now.
  const util::UtcTime local{app.last_refresh->utc.seconds + app.last_refresh->offset_seconds,
                            app.last_refresh->utc.nanos};
  // The offset is already added to the seconds, so formatting them as UTC gives local time:
  // 23:30:00 UTC with an offset of 3600 reads 00:30:00.
  return util::format_utc(local, "%H:%M:%S");
}

// The status line in `room` columns. Where it is longer, the names in it give way first: each is
// squeezed in its middle (its start and its extension kept) to an equal share of what the rest of
// the line leaves, but not below STATUS_NAME_FLOOR columns; what still does not fit is cut at the
// end, with a mark.
std::string fitted_status(const TuiApp& app, uint16_t room) {
  const std::string_view text = app.status_message;
  if (app.status_names.empty() || text_width(text) <= room) return fit_width(text, room);
  uint32_t names_width = 0;
  for (const StatusText::Name& name : app.status_names) {
    names_width += text_width(text.substr(name.offset, name.size));
  }
  // The min keeps the unsigned subtraction from wrapping around should the names add up to more
  // than the line.
  const uint32_t rest = text_width(text) - std::min(names_width, uint32_t{text_width(text)});
  // With 60 columns for a 90-column line holding two names of 30, the rest takes 30 and each name
  // gets 15. With 40 columns the share would be 5, so the floor of 12 applies and the 54 columns
  // that result are cut to 40. There is at least one name here, as the early return took the other
  // case, so the division is sound.
  const uint32_t share =
      rest < room ? (room - rest) / static_cast<uint32_t>(app.status_names.size()) : 0;
  const auto width = static_cast<uint16_t>(std::max<uint32_t>(share, STATUS_NAME_FLOOR));
  std::string fitted;
  size_t at = 0;
  for (const StatusText::Name& name : app.status_names) {
    // Names are expected in ascending order without overlap. One that starts before the end of the
    // last is passed over, and its text is copied unsqueezed with the piece that follows.
    if (name.offset < at || name.offset + name.size > text.size()) continue;
    fitted += text.substr(at, name.offset - at);
    fitted += squeeze_middle(text.substr(name.offset, name.size), width);
    at = name.offset + name.size;
  }
  fitted += text.substr(at);
  return fit_width(fitted, room);
}

void draw_footer(const TuiApp& app, Frame& frame, const Rect& area) {
  const Block block = panel_block("Controls");
  const Rect inner = block.inner(area);
  frame.render_widget(block, area);
  const std::array rows_spec{Constraint::length(1), Constraint::length(1)};
  const auto rows = split(inner, Direction::Vertical, rows_spec);

  // A message too long for the line ends with a mark that it was cut.
  constexpr std::string_view LABEL = "Status: ";
  // The comparison guards the unsigned subtraction. The label takes 8 columns, so a row of 70
  // leaves 62 for the message.
  const uint16_t room =
      rows[0].width > LABEL.size() ? static_cast<uint16_t>(rows[0].width - LABEL.size()) : 0;
  Paragraph status;
  status.text.push(Line(std::vector<Span>{
      {std::string(LABEL), muted_style().bold()},
      {fitted_status(app, room), Style::with_fg(tone_color(app.status_tone))},
  }));
  frame.render_widget(status, rows[0]);

  Paragraph hints;
  hints.text.push(Line(std::vector<Span>{
      {std::string(key_hints(app)), muted_style()},
      {"  |  ", muted_style()},
      {"last refresh " + last_refresh_text(app), body_style()},
  }));
  frame.render_widget(hints, rows[1]);
}

void draw_detail(const DetailOverlay& detail, Frame& frame, const Rect& popup) {
  Paragraph paragraph = panel_source({detail.body}, detail.title);
  paragraph.scroll = detail.scroll;
  // The cache belongs to the overlay, so it outlasts this paragraph, which is built anew for each
  // frame.
  paragraph.cache = &detail.wrap;
  frame.render_widget(paragraph, popup);
}

void draw_confirm_delete(const ConfirmDeleteOverlay& confirm, Frame& frame, const Rect& popup) {
  std::string text = "Delete this item from your Ferrylo cache?\n\n";
  // This is the name kept when the confirmation opened, not that of the present selection, so it
  // names the item that confirm_delete removes.
  text += confirm.item_name;
  text += "\n\nPress Enter or y to confirm.\nPress Esc or n to cancel.";
  frame.render_widget(panel_text(text, "Confirm delete"), popup);
}

void draw_composer(const ComposerOverlay& composer, Frame& frame, const Rect& popup) {
  const Block block = panel_block("Compose text note");
  const Rect inner = block.inner(popup);
  frame.render_widget(block, popup);
  const std::array rows_spec{Constraint::length(2), Constraint::min(8), Constraint::length(2)};
  const auto rows = split(inner, Direction::Vertical, rows_spec);

  frame.render_widget(
      plain_paragraph(
          "Write directly into the Ferrylo stream. Ctrl+S or Ctrl+Enter sends. Esc cancels.",
          muted_style(), true),
      rows[0]);

  Paragraph draft;
  draft.source = {composer.draft};
  draft.source_style = body_style();
  draft.wrap = true;
  draft.cache = &composer.wrap;
  // The draft changes while its cache lives on, so the revision tells whether the cached rows
  // still hold. Each edit of the draft has to change it, or old rows could be drawn.
  draft.cache_key = composer.revision;
  Block draft_block;
  draft_block.border_style = Style::with_fg(ACCENT);
  draft_block.title = Line(" Draft ");
  // Typing goes on at the end of the draft: a draft taller than its box shows its last rows.
  const Rect box = draft_block.inner(rows[1]);
  // Measured with the same source, width, cache and revision as the drawing below, so the count
  // agrees with the rows shown and the wrapping can be reused. The box comes from draft_block,
  // which is therefore moved into the paragraph only afterwards.
  const size_t total = wrapped_row_count(draft.source, box.width, composer.wrap, composer.revision);
  if (total > box.height) {
    // 30 wrapped rows in a box of 10 scroll by 20, so rows 21 to 30 show. The cap keeps the value
    // within the 16-bit scroll field.
    draft.scroll = static_cast<uint16_t>(std::min<size_t>(total - box.height, UINT16_MAX));
  }
  draft.block = std::move(draft_block);
  frame.render_widget(draft, rows[1]);

  const std::string counts = std::to_string(composer.characters()) + " chars  |  " +
                             std::to_string(composer.lines()) + " lines";
  frame.render_widget(plain_paragraph(counts, Style::with_fg(ACCENT), false), rows[2]);
}

void draw_palette(const ActionPaletteOverlay& palette, Frame& frame, const Rect& popup) {
  const Block block = panel_block("Action palette");
  const Rect inner = block.inner(popup);
  frame.render_widget(block, popup);
  const std::array rows_spec{Constraint::length(1), Constraint::min(6)};
  const auto rows = split(inner, Direction::Vertical, rows_spec);

  frame.render_widget(
      plain_paragraph("Choose an action and press Enter. Esc closes.", muted_style(), false),
      rows[0]);

  std::vector<ListItem> items;
  items.reserve(PALETTE_ROWS);
  // One list row for each palette entry, in the same order, so the selected index means the same
  // in both.
  for (const PaletteRow& row : PALETTE) items.push_back(two_line_row(row.title, row.description));
  const List list = themed_list(std::move(items), std::nullopt);
  ListState state;
  state.selected = std::min(palette.selected, PALETTE_ROWS - 1);
  frame.render_stateful_widget(list, rows[1], state);
}

void draw_overlay(const TuiOverlay& overlay, Frame& frame) {
  const Rect popup = overlay_rect(overlay, frame.size());
  // Blanks the area first; otherwise the page beneath would show through wherever the popup writes
  // nothing.
  frame.render_widget(Clear{}, popup);
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, DetailOverlay>) {
          draw_detail(o, frame, popup);
        } else if constexpr (std::is_same_v<T, ConfirmDeleteOverlay>) {
          draw_confirm_delete(o, frame, popup);
        } else if constexpr (std::is_same_v<T, ComposerOverlay>) {
          draw_composer(o, frame, popup);
        } else {
          // Takes whatever type is left, which is the palette now. A new overlay type needs a
          // branch of its own above, as draw_palette accepts only an ActionPaletteOverlay.
          draw_palette(o, frame, popup);
        }
      },
      overlay);
}

}  // namespace

std::string_view key_hints(const TuiApp& app) {
  // Filter editing is tested first, so its hints show whichever of menu and page has the focus.
  if (app.filter_editing) return HINTS_FILTER;
  return app.page_focused ? HINTS_PAGE : HINTS_MENU;
}

Rect overlay_rect(const TuiOverlay& overlay, const Rect& area) {
  switch (overlay_kind(overlay)) {
    case OverlayKind::Detail:
      return centered_rect(84, 82, area);
    case OverlayKind::ConfirmDelete:
      return centered_rect(52, 28, area);
    case OverlayKind::Composer:
      return centered_rect(78, 72, area);
    case OverlayKind::ActionPalette:
      return centered_rect(62, 54, area);
    case OverlayKind::None:
      break;
  }
  // A kind without a popup size of its own gets the whole area.
  return area;
}

void draw(const TuiApp& app, Frame& frame) {
  const Rect area = frame.size();
  // Returns before the overlay as well, so an open one is not shown at this size; it stays in the
  // app state and appears again once the terminal has grown.
  if (area.width < MIN_COLUMNS || area.height < MIN_ROWS) {
    draw_too_small(frame);
    return;
  }
  // The footer is four rows high: inside its borders, the status line and the key hints.
  const std::array rows_spec{Constraint::length(5), Constraint::min(12), Constraint::length(4)};
  // The fixed parts take 5 + 4 rows and the page the rest: 24 rows leave it 15, above its minimum
  // of 12.
  const auto rows = split(area, Direction::Vertical, rows_spec);
  draw_header(app, frame, rows[0]);
  draw_page(app, frame, rows[1]);
  draw_footer(app, frame, rows[2]);
  if (app.overlay) draw_overlay(*app.overlay, frame);
}

}  // namespace ferrylo::tui
