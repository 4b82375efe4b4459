/*
 * Renders dashboard states into an in-memory Buffer and checks which text shows, where it sits and
 * how it is styled. A test builds a TuiApp from the views fixture, sets focus, filter, status or
 * overlay on it, calls render and then searches the cells with find and shows. Positions count
 * from the buffer's top-left cell, so with a border drawn the content starts at column 1.
 * overlay_rect and key_hints are also called directly, to compare their results with the layout
 * code and the drawn footer. Tests share no state: a different size or state needs another render.
 */
#include "tui/draw.h"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>

#include "tui/theme.h"
#include "tui/toolkit/layout.h"
#include "views_fixture.h"

namespace ferrylo::tui {
namespace {

using namespace testing;

// Only the first two items contain "Receipt", so a filter on that word leaves 2 of 10. The tab
// count test depends on that split.
std::vector<storage::ItemView> ten_items() {
  std::vector<storage::ItemView> items;
  for (int i = 0; i < 10; ++i) {
    items.push_back(text_item("id-" + std::to_string(i), i < 2 ? "Receipt " + std::to_string(i)
                                                               : "note " + std::to_string(i)));
  }
  return items;
}

// The cases sit on both sides of the 72x24 limit and break one dimension at a time: 71x40 fails on
// width alone and 100x23 on height alone, while exactly 72x24 is already enough.
TEST(Draw, SizeCheckShowsOnlyTheTooSmallPanel) {
  struct Case {
    uint16_t width, height;
    bool too_small;
  } cases[] = {{71, 24, true},  {72, 23, true},  {71, 40, true},
               {100, 23, true}, {72, 24, false}, {100, 30, false}};
  TuiApp app = app_with(snapshot(ten_items()));
  // An open overlay proves that the size check comes before overlays as well as pages: below the
  // limit the palette must not show either.
  app.overlay = ActionPaletteOverlay{};
  for (const auto& c : cases) {
    const Buffer buf = render(app, c.width, c.height);
    const std::string where = std::to_string(c.width) + "x" + std::to_string(c.height);
    EXPECT_EQ(shows(buf, " Terminal too small "), c.too_small) << where;
    EXPECT_EQ(shows(buf, " Controls "), !c.too_small) << where;
    EXPECT_EQ(shows(buf, " Action palette "), !c.too_small) << where;
    if (!c.too_small) continue;
    // Seven centred lines, nothing else of the dashboard.
    const auto line = find(buf, "Resize the terminal to at least 72x24.");
    ASSERT_TRUE(line) << where;
    // The sentence is 38 cells wide and centred between the two borders, with the odd cell going
    // to the right. At width 71 that is 1 + 31 / 2 = 16, at width 100 it is 1 + 60 / 2 = 31.
    EXPECT_EQ(line->x, 1 + (c.width - 2 - 38) / 2) << where;
    EXPECT_TRUE(shows(buf, "Tip: ferrylo-cli status still works well")) << where;
    EXPECT_TRUE(shows(buf, "in very small terminal sessions.")) << where;
    // This text belongs to the header, so its absence shows that the header is left out too.
    EXPECT_FALSE(shows(buf, "local  |")) << where;
  }
}

// The words a too-small frame shows, in reading order, without the panel's borders and title.
std::string too_small_words(const Buffer& buf) {
  // Splitting on whitespace and joining with single spaces removes padding, blank lines and
  // wrapping, so frames of different widths can be compared with the same sentence.
  std::string words;
  for (uint16_t y = 0; y < buf.area().height; ++y) {
    std::string row = buf.row_text(y);
    // Rows that begin with a top or bottom left corner are border rows, and the panel's title goes
    // with the top one. A panel drawn without borders has no such row and keeps all its text.
    if (row.starts_with("\u256d") || row.starts_with("\u2570")) continue;
    // The vertical border glyph takes three bytes in UTF-8, so one glyph at each end is six bytes,
    // although it fills only two cells.
    if (row.starts_with("\u2502")) row = row.substr(3, row.size() - 6);
    std::istringstream in(row);
    for (std::string word; in >> word;) words += (words.empty() ? "" : " ") + word;
  }
  return words;
}

TEST(Draw, TheTooSmallPanelShowsAWholeMessageAtEverySize) {
  // These texts are the words joined by single spaces, as too_small_words returns them, and not
  // the line breaks of the panel.
  const std::string whole =
      "Ferrylo TUI This view needs a little more room. Resize the terminal to at least 72x24. "
      "Tip: ferrylo-cli status still works well in very small terminal sessions.";
  const std::string essential =
      "This view needs a little more room. Resize the terminal to at least 72x24.";
  const std::string brief = "Resize to at least 72x24.";
  const TuiApp app = app_with(snapshot(ten_items()));
  // Wrapped where it is narrow, the blank lines left out where it is low, and said in less
  // only where even that does not fit.
  struct Case {
    // The sizes step through the fallbacks. At 71x9 the borders leave seven rows, enough for the
    // blank lines. At 44x7 they leave five rows of 42 cells, which hold the five text lines once
    // the blank ones go. At 30x6 four rows of 28 cells hold only the essential text. At 30x4 the
    // borders would leave two rows, so they go and the text wraps at 30 instead.
    uint16_t width, height;
    std::string words;
    // The joined words cannot tell where a line was broken or whether borders were drawn, so these
    // rows pin the wrapping for a size. At 30x3 the 25 cells of the brief text sit in 28, with one
    // space before and two after.
    std::vector<std::string> rows;  // some rows, as shown inside the borders
  } cases[] = {
      {71, 9, whole, {"Resize the terminal to at least 72x24."}},
      {30, 24, whole, {"Tip: ferrylo-cli status", "still works well"}},
      {44, 7, whole, {"This view needs a little more room."}},
      {30, 6, essential, {"This view needs a little", "Resize the terminal to at"}},
      // Without the borders where they alone keep more from showing.
      {30, 4, essential, {"This view needs a little more", "least 72x24."}},
      {30, 3, brief, {"\u2502 Resize to at least 72x24.  \u2502"}},
      {20, 3, brief, {"Resize to at least"}},
      {6, 1, "72x24", {}},
  };
  for (const Case& c : cases) {
    const std::string where = std::to_string(c.width) + "x" + std::to_string(c.height);
    const Buffer buf = render(app, c.width, c.height);
    // The failure message prints the whole frame, because a word list alone does not show how the
    // panel was laid out.
    EXPECT_EQ(too_small_words(buf), c.words) << where << "\n" << screen(buf);
    for (const std::string& row : c.rows) EXPECT_TRUE(shows(buf, row)) << where << ": " << row;
  }
  // At every width and every height below 72x24 what shows is one of them whole, never a cut
  // word.
  const auto check = [&](uint16_t width, uint16_t height) {
    const std::string words = too_small_words(render(app, width, height));
    // The shortest text, "72x24", is five cells wide. Below that width nothing fits whole, so an
    // empty panel is accepted there and nowhere else.
    EXPECT_TRUE(words == whole || words == essential || words == brief || words == "72x24" ||
                (width < 5 && words.empty()))
        << width << "x" << height << ": " << words;
  };
  // Width is too small here whatever the height, so 23 and 40 rows belong in the list. The low
  // heights are close together because that is where the text changes from one form to the next.
  for (uint16_t width = 1; width < MIN_COLUMNS; ++width) {
    for (const uint16_t height : {1, 2, 3, 4, 5, 6, 7, 9, 23, 40}) check(width, height);
  }
  // The reverse sweep: height is too small throughout, which lets a width of 100, ample by itself,
  // be checked as well.
  for (uint16_t height = 1; height < MIN_ROWS; ++height) {
    for (const uint16_t width : {20, 30, 44, 100}) check(width, height);
  }
}

// Without a snapshot the counts are zero and the remote reads offline, the same word as for a
// snapshot that has no remote status. The text takes 70 of the 98 cells between the borders, hence
// the 28 spaces of fill.
TEST(Draw, HeaderCountsBeforeAndAfterTheFirstSnapshot) {
  const Buffer empty = render(app_with(std::nullopt), 100, 30);
  EXPECT_EQ(empty.row_text(1),
            "\u2502Device handoff  0 local  |  offline remote  |  0 linked  |  menu focus" +
                std::string(28, ' ') + "\u2502");
  EXPECT_TRUE(shows(empty, " Stream (0) "));

  // The linked count is one less than the first argument of remote_status and stops at zero: 3
  // gives 2 linked, while both 1 and 0 give 0 and must not wrap round. A remote that answers with
  // nothing shows "0 remote", which is different from "offline remote".
  struct Case {
    std::optional<relay::PairStatus> remote;
    std::string counts;
  } cases[] = {
      {std::nullopt, "3 local  |  offline remote  |  0 linked"},
      {remote_status(0, 4), "3 local  |  4 remote  |  0 linked"},
      {remote_status(1, 0), "3 local  |  0 remote  |  0 linked"},
      {remote_status(3, 12), "3 local  |  12 remote  |  2 linked"},
  };
  for (const auto& c : cases) {
    TuiApp app = app_with(
        snapshot({text_item("a", "a"), text_item("b", "b"), text_item("c", "c")}, c.remote));
    app.page_focused = true;
    const Buffer buf = render(app);
    EXPECT_TRUE(shows(buf, "Device handoff  " + c.counts + "  |  page focus")) << c.counts;
  }
}

TEST(Draw, HeaderStylesEachSpan) {
  const Buffer buf = render(app_with(std::nullopt));
  const auto local = find(buf, "0 local");
  const auto bar = find(buf, "  |  ");
  const auto focus = find(buf, "menu focus");
  ASSERT_TRUE(local && bar && focus);
  EXPECT_EQ(buf.at(1, 1).fg, FOREGROUND);
  EXPECT_EQ(buf.at(1, 1).modifiers, BOLD);
  EXPECT_EQ(buf.at(local->x, 1).fg, ACCENT);
  // The separator starts with two spaces, so the bar itself is two cells further on.
  EXPECT_EQ(buf.at(bar->x + 2, 1).fg, MUTED);
  EXPECT_EQ(buf.at(focus->x, 1).fg, WARNING);
  EXPECT_EQ(buf.at(focus->x, 1).bg, BACKGROUND);
}

TEST(Draw, TabsCountTheFilteredRowsAndHighlightThePageByFocus) {
  TuiApp app = app_with(snapshot(ten_items()), TuiPage::Stream);
  // The lower-case filter has to match "Receipt 0" and "Receipt 1", so the tab shows 2 and not 10.
  app.filter = "receipt";
  for (const bool focused : {false, true}) {
    app.page_focused = focused;
    const Buffer buf = render(app);
    const auto stream = find(buf, " Stream (2) ");
    const auto devices = find(buf, " Devices ");
    ASSERT_TRUE(stream && devices) << screen(buf);
    EXPECT_EQ(stream->y, 2);
    // One space of padding on each side and a one-space divider between " Dashboard " and
    // " Stream (2) ".
    EXPECT_EQ(find(buf, " Dashboard ")->x + 11 + 3, stream->x);
    // The match starts with the padding space, so one cell further is the first letter of the
    // tab's title.
    const Cell& tab = buf.at(stream->x + 1, stream->y);
    // The current page's tab is a filled accent block while the menu has the focus, and underlined
    // accent text once the page has it. The other tabs stay muted either way.
    if (focused) {
      EXPECT_EQ(tab.fg, ACCENT);
      EXPECT_EQ(tab.bg, BACKGROUND);
      EXPECT_EQ(tab.modifiers, BOLD | UNDERLINED);
    } else {
      EXPECT_EQ(tab.fg, FOREGROUND);
      EXPECT_EQ(tab.bg, ACCENT);
      EXPECT_EQ(tab.modifiers, BOLD);
    }
    const Cell& other = buf.at(devices->x + 1, devices->y);
    EXPECT_EQ(other.fg, MUTED);
    EXPECT_EQ(other.modifiers, NONE);
  }
}

// Filter editing takes precedence over focus: both editing cases expect the same hint whatever the
// focused flag says.
TEST(Draw, FooterShowsStatusInItsToneHintsByModeAndTheRefreshTime) {
  struct Case {
    bool focused, editing;
    StatusTone tone;
    Color color;
    std::string_view hints;
  } cases[] = {
      {false, false, StatusTone::Info, ACCENT,
       "Menu focus  Left/Right switch pages  Down or Tab enter page  n note  a actions  q quit"},
      {true, false, StatusTone::Success, SUCCESS,
       "Page focus  Left/Esc menu  j/k move  Enter inspect  o open  m later  x done  v revoke"},
      {false, true, StatusTone::Warning, WARNING,
       "Filter mode: type to narrow the stream, Enter applies, Esc cancels."},
      {true, true, StatusTone::Info, ACCENT,
       "Filter mode: type to narrow the stream, Enter applies, Esc cancels."},
  };
  for (const auto& c : cases) {
    TuiApp app = app_with(snapshot({}), TuiPage::Stream);
    app.page_focused = c.focused;
    app.filter_editing = c.editing;
    set_status(app, "Something happened.", c.tone);
    // At 200 columns the hints and the refresh time fit on one line. The menu hints with the time
    // need 112 cells, more than a 100-column frame has inside its borders.
    const Buffer buf = render(app, 200, 30);
    const auto status = find(buf, "Status: Something happened.");
    ASSERT_TRUE(status) << c.hints;
    EXPECT_EQ(status->y, 27);
    EXPECT_EQ(buf.at(status->x, 27).fg, MUTED);
    EXPECT_EQ(buf.at(status->x, 27).modifiers, BOLD);
    // "Status: " is eight cells, so this is the first cell of the message, which carries the tone
    // while the label stays muted.
    EXPECT_EQ(buf.at(status->x + 8, 27).fg, c.color);
    EXPECT_TRUE(shows(buf, std::string(c.hints) + "  |  last refresh --:--:--")) << c.hints;
    // The drawn footer and key_hints must agree, so a change to a hint has to show up in both.
    EXPECT_EQ(key_hints(app), c.hints);
  }

  TuiApp app = app_with(snapshot({}));
  // 12:34:56 UTC recorded with an offset of one hour: shown as the local reading of then.
  app.last_refresh = LocalTime{util::UtcTime{45296, 0}, 3600};
  const Buffer buf = render(app, 200, 30);
  const auto refreshed = find(buf, "last refresh 13:34:56");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(buf.at(refreshed->x, refreshed->y).fg, FOREGROUND);
}

TEST(Draw, AStatusTooLongForTheLineEndsWithAMarkThatItWasCut) {
  TuiApp app = app_with(snapshot({}));
  // A 72-column frame has 70 cells between the borders and the label takes 8, which leaves 62. A
  // message of 62 fits uncut, and one of 63 keeps 61 characters and gives its last cell to the
  // ellipsis.
  set_status(app, std::string(62, 'x'), StatusTone::Info);
  EXPECT_EQ(render(app, 72, 24).row_text(21), "\u2502Status: " + std::string(62, 'x') + "\u2502");
  set_status(app, std::string(63, 'x'), StatusTone::Info);
  const Buffer buf = render(app, 72, 24);
  EXPECT_EQ(buf.row_text(21), "\u2502Status: " + std::string(61, 'x') + "\u2026\u2502");
  EXPECT_EQ(buf.at(69, 21).fg, ACCENT) << "the mark in the message's tone";
}

TEST(Draw, OverlaysUseTheirPercentagesOfTheWholeArea) {
  // The expected 3 and 24 agree with rounding the edges and not the size: 2.7 and 27.3 become 3
  // and 27, which are 24 apart, whereas 24.6 rounded by itself would give 25.
  const Rect area{0, 0, 100, 30};
  // 9% / 82% / 9% of 30 rows and 8% / 84% / 8% of 100 columns.
  EXPECT_EQ(overlay_rect(DetailOverlay{}, area), (Rect{8, 3, 84, 24}));
  struct Case {
    TuiOverlay overlay;
    uint16_t width, height;
  } cases[] = {{DetailOverlay{}, 84, 82},
               {ConfirmDeleteOverlay{}, 52, 28},
               {ComposerOverlay{}, 78, 72},
               {ActionPaletteOverlay{}, 62, 54}};
  for (const auto& c : cases) {
    // Neither size divides evenly by these percentages, so the expected rectangle comes from split
    // itself and follows its rounding.
    for (const Rect a : {Rect{0, 0, 72, 24}, Rect{0, 0, 133, 41}}) {
      const uint16_t h = c.height, w = c.width;
      // The percentages in the table are even, so halving the remainder is exact and the three
      // parts add up to 100, as in 9 + 82 + 9.
      const std::array rows{Constraint::percentage((100 - h) / 2), Constraint::percentage(h),
                            Constraint::percentage((100 - h) / 2)};
      const std::array cols{Constraint::percentage((100 - w) / 2), Constraint::percentage(w),
                            Constraint::percentage((100 - w) / 2)};
      const Rect middle =
          split(split(a, Direction::Vertical, rows)[1], Direction::Horizontal, cols)[1];
      EXPECT_EQ(overlay_rect(c.overlay, a), middle) << w << "x" << h;
    }
  }
}

TEST(Draw, DetailOverlayBlanksItsAreaAndScrollsTheWrappedBody) {
  TuiApp app = app_with(snapshot({}));
  std::string body;
  for (int i = 0; i < 40; ++i) body += "line " + std::to_string(i) + "\n";
  body += "last";
  app.overlay = DetailOverlay{"Text: note", body, 5};
  const Buffer buf = render(app);
  const Rect popup{8, 3, 84, 24};
  EXPECT_EQ(find(buf, " Text: note "), (Pos{9, 3}));
  EXPECT_EQ(find(buf, "line 5"), (Pos{9, 4}));
  EXPECT_FALSE(shows(buf, "line 4"));
  // The page under the popup is gone; the popup's inner cells have the panel background.
  EXPECT_TRUE(shows(buf, "offline remote"));
  EXPECT_FALSE(shows(buf, " Session pulse "));
  EXPECT_EQ(buf.at(popup.x + 40, popup.y + 10).bg, BACKGROUND);
  EXPECT_EQ(buf.at(popup.x + 1, popup.y + 1).fg, FOREGROUND);

  // Far past the last line: only the frame and the title are left.
  std::get<DetailOverlay>(*app.overlay).scroll = 65535;
  // 65535 is the largest 16-bit value and the body has 41 lines. The offset must leave the box
  // empty, without wrapping round to show text again.
  const Buffer past = render(app);
  EXPECT_TRUE(shows(past, " Text: note "));
  for (uint16_t y = popup.y + 1; y < popup.bottom() - 1; ++y) {
    for (uint16_t x = popup.x + 1; x < popup.right() - 1; ++x) {
      ASSERT_EQ(past.at(x, y).symbol, " ") << x << "," << y;
    }
  }
}

TEST(Draw, ConfirmDeleteOverlayNamesTheItem) {
  TuiApp app = app_with(snapshot({}));
  app.overlay = ConfirmDeleteOverlay{"id-1", "Quarterly report.pdf"};
  const Buffer buf = render(app);
  const auto title = find(buf, " Confirm delete ");
  ASSERT_TRUE(title);
  // The title starts one cell after the corner, which is also the column where the text inside the
  // box starts, so its x serves for all four lines.
  const uint16_t x = title->x, y = title->y + 1;
  EXPECT_EQ(find(buf, "Delete this item from your Ferrylo cache?"), (Pos{x, y}));
  EXPECT_EQ(find(buf, "Quarterly report.pdf"), (Pos{x, static_cast<uint16_t>(y + 2)}));
  EXPECT_EQ(find(buf, "Press Enter or y to confirm."), (Pos{x, static_cast<uint16_t>(y + 4)}));
  EXPECT_EQ(find(buf, "Press Esc or n to cancel."), (Pos{x, static_cast<uint16_t>(y + 5)}));
}

TEST(Draw, ComposerCountsCharactersAndLines) {
  struct Case {
    std::string draft;
    std::string counts;
  } cases[] = {
      {"", "0 chars  |  1 lines"},
      {"a\nb", "3 chars  |  2 lines"},
      {"a\n", "2 chars  |  1 lines"},
      {"h\u00e9\r\nx", "5 chars  |  2 lines"},
  };
  for (const auto& c : cases) {
    TuiApp app = app_with(snapshot({}));
    app.overlay = ComposerOverlay{c.draft};
    const Buffer buf = render(app);
    const auto counts = find(buf, c.counts);
    ASSERT_TRUE(counts) << c.counts << "\n" << screen(buf);
    EXPECT_EQ(buf.at(counts->x, counts->y).fg, ACCENT);
    // Including the corner in the search makes the match start on a border cell, so the colour
    // check below is about the box's border and not its title.
    const auto draft = find(buf, "\u256d Draft \u2500");
    ASSERT_TRUE(draft);
    EXPECT_EQ(buf.at(draft->x, draft->y).fg, ACCENT);
    EXPECT_TRUE(shows(buf, "Write directly into the Ferrylo stream."));
  }
}

TEST(Draw, ADraftTallerThanItsBoxShowsItsLastRows) {
  std::string draft;
  for (int i = 100; i < 160; ++i) draft += "line " + std::to_string(i) + "\n";
  draft += "typing here";
  TuiApp app = app_with(snapshot({}));
  app.overlay = ComposerOverlay{draft};
  const Buffer buf = render(app);
  EXPECT_TRUE(shows(buf, "typing here")) << screen(buf);
  EXPECT_TRUE(shows(buf, "line 159")) << screen(buf);
  EXPECT_FALSE(shows(buf, "line 100")) << screen(buf);
  // A short draft starts at its top.
  app.overlay = ComposerOverlay{"first\nsecond"};
  const Buffer short_buf = render(app);
  const auto first = find(short_buf, "first");
  const auto box = find(short_buf, "\u256d Draft \u2500");
  ASSERT_TRUE(first && box);
  EXPECT_EQ(first->y, box->y + 1);
}

TEST(Draw, PaletteHighlightsTheSelectedRowAndClampsItToTheLast) {
  struct Case {
    size_t selected;
    std::string_view title;
  } cases[] = {{0, "Refresh session"}, {3, "Copy selected text"}, {15, "Open pair page"}};
  for (const auto& c : cases) {
    TuiApp app = app_with(snapshot({}));
    app.overlay = ActionPaletteOverlay{c.selected};
    const Buffer buf = render(app, 100, 40);
    // The marker is three cells wide, so the row's title starts at x + 3. Finding the marker next
    // to the title proves which entry is selected, and index 15 has to land on the last one.
    const auto row = find(buf, ">> " + std::string(c.title));
    ASSERT_TRUE(row) << c.title << "\n" << screen(buf);
    const Cell& cell = buf.at(row->x + 3, row->y);
    EXPECT_EQ(cell.fg, BACKGROUND) << c.title;
    EXPECT_EQ(cell.bg, ACCENT) << c.title;
    // Masking with BOLD lets the highlighted cell carry other modifiers as well.
    EXPECT_EQ(cell.modifiers & BOLD, BOLD) << c.title;
    EXPECT_EQ(buf.at(row->x + 3, row->y + 1).bg, ACCENT) << "both lines of the row";
    EXPECT_TRUE(shows(buf, "Choose an action and press Enter. Esc closes."));
  }
}

}  // namespace
}  // namespace ferrylo::tui
