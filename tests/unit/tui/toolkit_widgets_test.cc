/*
 * Checks the widgets by rendering them into small buffers and comparing the rows as text, then
 * single cells for colours and modifiers. Wrapping is tested on its own first, because Paragraph
 * relies on it: styled text, plain source parts, a wrap resumed at a known row and a cached wrap
 * must all give the same rows. List tests also follow ListState, whose offset render() updates.
 * The remaining tests cover tabs, blocks and clearing an area.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/toolkit/widgets.h"

namespace ferrylo::tui {
namespace {

constexpr Color ACCENT{112, 184, 255};
constexpr Color BACK{18, 25, 37};
constexpr Color FORE{236, 242, 250};

// Includes the padding blanks of each row, so the expected strings are as wide as the buffer.
std::vector<std::string> rows(const Buffer& buf) {
  std::vector<std::string> out;
  for (uint16_t y = buf.area().y; y < buf.area().bottom(); ++y) out.push_back(buf.row_text(y));
  return out;
}

// Joins the spans of each line and drops styles and alignment, so wrapping can be compared as text
// alone.
std::vector<std::string> plain(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& line : lines) {
    std::string s;
    for (const Span& span : line.spans) s += span.content;
    out.push_back(s);
  }
  return out;
}

TEST(BlockTest, RoundedBordersAndTopLeftTitle) {
  Buffer buf(Rect{0, 0, 12, 4});
  Block block;
  block.border_style = Style::with_fg(ACCENT);
  block.style = Style::with_bg(BACK);
  block.title = Line(" Status ", Style::with_fg(FORE).bold());
  block.render(Rect{0, 0, 12, 4}, buf);
  EXPECT_EQ(rows(buf), (std::vector<std::string>{"╭ Status ──╮", "│          │", "│          │",
                                                 "╰──────────╯"}));
  // The border takes one cell on each side, so 12 by 4 leaves 10 by 2 starting at (1, 1).
  EXPECT_EQ(block.inner(Rect{0, 0, 12, 4}), (Rect{1, 1, 10, 2}));
  // Borders in the border style over the block style, the title in its own.
  EXPECT_EQ(buf.at(0, 0), (Cell{"╭", ACCENT, BACK, NONE}));
  // An inside cell gets the block's background but no foreground, which leaves the text drawn
  // there to choose its own.
  EXPECT_EQ(buf.at(5, 1), (Cell{" ", std::nullopt, BACK, NONE}));
  // The title begins at column 1 with its own space, so "S" is at column 2. It has no background
  // of its own and keeps the block's.
  EXPECT_EQ(buf.at(2, 0), (Cell{"S", FORE, BACK, BOLD}));
}

TEST(BlockTest, LongTitleIsCutBeforeTheCorner) {
  Buffer buf(Rect{0, 0, 8, 2});
  Block block;
  // Two of the 8 columns are corners, which leaves 6 for the title: " A lon".
  block.title = Line(" A long title ");
  block.render(buf.area(), buf);
  EXPECT_EQ(rows(buf), (std::vector<std::string>{"╭ A lon╮", "╰──────╯"}));
}

// Spaces at a break belong to neither row, while leading, inner and fitting trailing spaces stay.
// A word wider than the row is broken by columns: it first moves to a new row if a word stands
// before it, but not if only indentation does.
TEST(WrapLines, WordWrapWithoutTrimming) {
  struct Case {
    const char* name;
    const char* text;
    uint16_t width;
    std::vector<std::string> rows;
  } cases[] = {
      {"fits", "short", 10, {"short"}},
      {"breaks at spaces", "the quick brown fox", 10, {"the quick", "brown fox"}},
      {"leading spaces kept", "   indented text here", 12, {"   indented", "text here"}},
      {"spaces inside kept", "a  b", 10, {"a  b"}},
      {"long word broken", "abcdefghijkl", 5, {"abcde", "fghij", "kl"}},
      {"long word after a word starts a new row", "ab cdefghij", 5, {"ab", "cdefg", "hij"}},
      {"long word after indentation is broken where it stands", "  abcdefg", 5, {"  abc", "defg"}},
      {"empty lines stay", "one\n\ntwo", 10, {"one", "", "two"}},
      {"trailing space that fits stays", "ab ", 5, {"ab "}},
      {"many spaces at a break are dropped", "abcd     efgh", 6, {"abcd", "efgh"}},
      {"wide characters wrap by columns",
       "\xE5\xA0\xB1\xE5\xA0\xB1\xE5\xA0\xB1",
       5,
       {"\xE5\xA0\xB1\xE5\xA0\xB1", "\xE5\xA0\xB1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain(wrap_lines(Text::from(c.text), c.width)), c.rows) << c.name;
    // A source of parts wraps the same, and a wrap started afresh at any row's start gives the
    // rest of the rows unchanged, which is what lets a scrolled frame start at its first row.
    const std::vector<std::string_view> parts{c.text};
    EXPECT_EQ(plain(wrap_source(parts, c.width)), c.rows) << c.name;
    const auto starts = wrapped_row_starts(parts, c.width);
    // Must stop the test on a mismatch, because the loop below uses the row number to index the
    // expected rows too.
    ASSERT_EQ(starts.size(), c.rows.size()) << c.name;
    for (size_t row = 0; row < starts.size(); ++row) {
      EXPECT_EQ(plain(wrap_source(parts, c.width, starts[row])),
                std::vector<std::string>(c.rows.begin() + row, c.rows.end()))
          << c.name << ", from row " << row;
    }
  }
  // With no columns there is nowhere to put text, so the result is no rows and not an endless
  // wrap.
  EXPECT_TRUE(wrap_lines(Text::from("text"), 0).empty());
}

TEST(ParagraphTest, ASourceReadsOnlyWhatItShowsAndItsCacheFollowsTheScroll) {
  // One line far longer than anything shown: the top rows come without wrapping the rest.
  std::string text = "head\r\n";
  // Each word with its space is 6 columns, so a row of 12 holds exactly two and the line fills
  // 15000 rows.
  for (int i = 0; i < 30000; ++i) text += "word" + std::to_string(i % 10) + " ";
  Paragraph p;
  p.source = {"first part", text};
  p.wrap = true;
  Buffer top(Rect{0, 0, 12, 3});
  p.render(top.area(), top);
  // Each source part starts on a row of its own, and the carriage return before the line feed is
  // not drawn.
  EXPECT_EQ(rows(top), (std::vector<std::string>{"first part  ", "head        ", "word0 word1 "}));

  // Scrolled far down, with and without the cache, the same rows.
  WrapCache cache;
  // The order matters for the cache: far down, back near the top, further than before, and last
  // beyond the final row. One cache serves all four, so rows left from an earlier position would
  // show up as a difference.
  for (const uint16_t scroll : {uint16_t{5000}, uint16_t{3}, uint16_t{14000}, uint16_t{60000}}) {
    p.scroll = scroll;
    p.cache = nullptr;
    Buffer plain_buf(Rect{0, 0, 12, 3});
    p.render(plain_buf.area(), plain_buf);
    p.cache = &cache;
    Buffer cached(Rect{0, 0, 12, 3});
    p.render(cached.area(), cached);
    EXPECT_EQ(rows(cached), rows(plain_buf)) << scroll;
  }
  // One row for "first part", one for "head" and 15000 for the long line.
  EXPECT_EQ(wrapped_row_count(p.source, 12, cache, 0), 2u + 15000u);
}

// Stops are 8 columns apart, counted from the start of the line. In "a\tb" the Tab fills columns 1
// to 7 and "b" lands on 8; after nine letters it reaches 16. In the last case the Tab would pass
// the width of 10, so the row breaks there and the Tab is dropped.
TEST(WrapLines, ASourceDrawsATabAsSpacesToTheNextStop) {
  struct Case {
    const char* text;
    uint16_t width;
    std::vector<std::string> rows;
  } cases[] = {
      {"a\tb", 20, {"a       b"}},
      {"\tindented", 20, {"        indented"}},
      {"abcdefghi\tj", 20, {"abcdefghi       j"}},
      {"col\t1\t2", 20, {"col     1       2"}},
      {"abcdef\tgh", 10, {"abcdef  gh"}},
      {"abcdefgh\tij", 10, {"abcdefgh", "ij"}},  // a Tab is a place to break like a space
  };
  for (const Case& c : cases) {
    const std::vector<std::string_view> parts{c.text};
    EXPECT_EQ(plain(wrap_source(parts, c.width)), c.rows) << c.text;
  }
}

// A change can move a row start that lies before it. At width 7 "four  f" fits, but typing "i"
// pushes "fi" to a new row that starts at the "f" already there. Taking the "i" back must remove
// that start again, so forgetting only the starts after the changed position would not be enough.
TEST(WrapCacheTest, TypingAtTheEndKeepsTheRowsAFreshWrapGives) {
  // Words, spaces, a word wider than the row and line feeds, typed in and partly taken back.
  const std::string typed =
      "one two three\nfour  five sixseveneightnine ten\n\neleven twelve\tthirteen x y z";
  std::string draft;
  std::vector<std::string_view> parts{draft};
  WrapCache cache;
  const auto check = [&](const std::string& what) {
    // Built anew on each check, because changing the draft can move its storage and always changes
    // its length, which the old view would not know.
    parts = {draft};
    const size_t rows = wrapped_row_count(parts, 7, cache, 1);
    ASSERT_EQ(cache.row_starts, wrapped_row_starts(parts, 7)) << what;
    EXPECT_EQ(rows, cache.row_starts.size()) << what;
  };
  for (const char c : typed) {
    const size_t end = draft.size();
    draft += c;
    // The change is reported before rows are counted again. The position is the first changed byte
    // of part 0, here the character just added.
    forget_rows_from(cache, TextPos{0, end});
    check("typed up to " + draft);
  }
  // Going back to 20 characters passes the Tab, the empty line and the overlong word in the other
  // direction.
  while (draft.size() > 20) {
    draft.pop_back();
    // After the removal the new size is the offset of the character that went.
    forget_rows_from(cache, TextPos{0, draft.size()});
    check("taken back to " + draft);
  }
}

TEST(WrapLines, KeepsStylesAndAlignment) {
  // The style changes in the middle of the line, so wrapped rows must take their style from the
  // span their text came from, not from the line's first span.
  Line line(std::vector<Span>{{"bold words ", Style{}.bold()}, {"plain", Style{}}});
  line.alignment = Alignment::Center;
  Text text;
  text.push(line);
  const auto wrapped = wrap_lines(text, 6);
  ASSERT_EQ(plain(wrapped), (std::vector<std::string>{"bold", "words", "plain"}));
  EXPECT_EQ(wrapped[1].spans[0].style, Style{}.bold());
  EXPECT_EQ(wrapped[2].spans[0].style, Style{});
  // The last row still carries the alignment of the line it was cut from.
  EXPECT_EQ(wrapped[2].alignment, Alignment::Center);
}

TEST(ParagraphTest, CutCenteredAndScrolled) {
  Buffer buf(Rect{0, 0, 9, 3});
  Paragraph p;
  p.text = Text::from("Too small\nok\nwider than the row");
  p.alignment = Alignment::Center;
  p.style = Style::with_fg(FORE);
  p.render(buf.area(), buf);
  // "ok" leaves 7 free columns, 3 before it and 4 after, so the odd one goes to the right. Without
  // wrap the long line is cut at the edge and does not continue below.
  EXPECT_EQ(rows(buf), (std::vector<std::string>{"Too small", "   ok    ", "wider tha"}));
  EXPECT_EQ(buf.at(0, 1).fg, FORE);  // the style covers the whole area

  // A line's own alignment wins over the paragraph's.
  Buffer left(Rect{0, 0, 6, 1});
  Paragraph q;
  Line l("ab");
  // Left has to be set explicitly here; a line without an alignment follows the paragraph, as in
  // the first half.
  l.alignment = Alignment::Left;
  q.text.push(l);
  q.alignment = Alignment::Center;
  q.render(left.area(), left);
  EXPECT_EQ(left.row_text(0), "ab    ");
}

TEST(ParagraphTest, ScrollCountsWrappedRows) {
  Paragraph p;
  p.text = Text::from("one two three four");
  p.wrap = true;
  // The border leaves 5 columns and 2 rows, so the text wraps to one word per row and the scroll
  // of 2 skips "one" and "two".
  p.block = Block{};
  Buffer buf(Rect{0, 0, 7, 4});
  p.scroll = 2;  // rows: one, two, three, four
  p.render(buf.area(), buf);
  EXPECT_EQ(rows(buf), (std::vector<std::string>{"╭─────╮", "│three│", "│four │", "╰─────╯"}));

  // Past the last row the area stays empty, under an intact block.
  Buffer past(Rect{0, 0, 7, 4});
  p.scroll = 40;
  p.render(past.area(), past);
  EXPECT_EQ(rows(past), (std::vector<std::string>{"╭─────╮", "│     │", "│     │", "╰─────╯"}));
}

// The first line is bold and the second is not, which lets a test tell an item's own style from
// the highlight.
ListItem two_line(const std::string& first, const std::string& second) {
  ListItem item;
  item.content.push(Line(first, Style{}.bold()));
  item.content.push(Line(second));
  return item;
}

List palette_like(size_t count) {
  List list;
  for (size_t i = 0; i < count; ++i)
    list.items.push_back(two_line("item " + std::to_string(i), "desc " + std::to_string(i)));
  list.highlight_style = Style{BACK, ACCENT, BOLD};
  list.highlight_symbol = ">> ";
  return list;
}

// The other rows and the second line of the selected item are indented by the symbol's three
// columns, so texts stay aligned when the selection moves.
TEST(ListTest, HighlightsTheSelectedRowWithItsSymbol) {
  List list = palette_like(2);
  Buffer buf(Rect{0, 0, 10, 4});
  ListState state{1, 0};
  list.render(buf.area(), buf, state);
  EXPECT_EQ(rows(buf),
            (std::vector<std::string>{"   item 0 ", "   desc 0 ", ">> item 1 ", "   desc 1 "}));
  // The whole selected row (both lines, symbol and padding) takes the highlight.
  for (uint16_t y : {2, 3})
    for (uint16_t x = 0; x < 10; ++x) {
      EXPECT_EQ(buf.at(x, y).bg, ACCENT) << x << "," << y;
      EXPECT_EQ(buf.at(x, y).fg, BACK) << x << "," << y;
    }
  // The unselected item keeps its own styles: bold on its first line, nothing on its second and no
  // highlight background.
  EXPECT_EQ(buf.at(3, 0).modifiers, BOLD);
  EXPECT_EQ(buf.at(3, 1).modifiers, NONE);
  EXPECT_EQ(buf.at(3, 1).bg, std::nullopt);
}

// With nothing selected no column is kept for the symbol, so the text starts at the left edge.
TEST(ListTest, WithoutSelectionRowsAreNotIndented) {
  List list = palette_like(1);
  Buffer buf(Rect{0, 0, 8, 2});
  ListState state;
  list.render(buf.area(), buf, state);
  EXPECT_EQ(rows(buf), (std::vector<std::string>{"item 0  ", "desc 0  "}));
}

// The offset counts items, not lines. Six lines show three items of two lines, so selecting item 3
// from offset 0 moves it to 1, and item 10 needs 8. Selecting 15 of 11 items acts as 10.
TEST(ListTest, ScrollsJustFarEnoughToShowTheSelection) {
  struct Case {
    size_t selected;
    size_t offset_before;
    size_t offset_after;
    std::string first_row;
  } cases[] = {
      {0, 0, 0, ">> item 0"},  {2, 0, 0, "   item 0"},  // rows 0-2 fit in 6 lines
      {3, 0, 1, "   item 1"},                           // one row further
      {10, 0, 8, "   item 8"},                          // the last row at the bottom
      {15, 0, 8, "   item 8"},                          // clamped to the last row
      {4, 9, 4, ">> item 4"},  // above the offset: the selection becomes the top row
  };
  for (const Case& c : cases) {
    List list = palette_like(11);
    Buffer buf(Rect{0, 0, 9, 6});
    ListState state{c.selected, c.offset_before};
    list.render(buf.area(), buf, state);
    // render() writes the offset it used back into the state, which is how the next frame
    // continues from the same place.
    EXPECT_EQ(state.offset, c.offset_after) << c.selected;
    EXPECT_EQ(buf.row_text(0), c.first_row) << c.selected;
  }
}

// Five lines hold two items of two lines. The first line of the third would fit, but the row stays
// blank.
TEST(ListTest, ShowsOnlyWholeRows) {
  List list = palette_like(3);
  Buffer buf(Rect{0, 0, 9, 5});
  ListState state{0, 0};
  list.render(buf.area(), buf, state);
  EXPECT_EQ(rows(buf).back(), "         ");
}

TEST(ListTest, InsideABlock) {
  List list;
  list.items.push_back(ListItem{Text::from("No remote devices linked yet."), Style{}});
  list.block = Block{};
  list.block->title = Line(" Linked ");
  Buffer buf(Rect{0, 0, 14, 3});
  ListState state;
  list.render(buf.area(), buf, state);
  // The item is cut to the 12 columns inside the border and is not wrapped.
  EXPECT_EQ(rows(buf),
            (std::vector<std::string>{"╭ Linked ────╮", "│No remote de│", "╰────────────╯"}));
}

// Each title has one column of padding on both sides and one divider column between tabs. The
// first takes columns 1 to 11, padding 12, the divider 13 and padding 14, so the selected title of
// 12 columns covers 15 to 26.
TEST(TabsTest, PaddingDividerAndHighlight) {
  Tabs tabs;
  tabs.titles = {Line(" Dashboard "), Line(" Stream (3) "), Line(" Help ")};
  tabs.selected = 1;
  tabs.style = Style::with_fg(FORE);
  tabs.highlight_style = Style{FORE, ACCENT, BOLD};
  Buffer buf(Rect{0, 0, 45, 1});
  tabs.render(buf.area(), buf);
  EXPECT_EQ(buf.row_text(0), "  Dashboard     Stream (3)     Help          ");
  // Only the selected title itself is highlighted, not its padding.
  EXPECT_EQ(buf.at(14, 0).bg, std::nullopt);
  for (uint16_t x = 15; x < 27; ++x) EXPECT_EQ(buf.at(x, 0).bg, ACCENT) << x;
  EXPECT_EQ(buf.at(27, 0).bg, std::nullopt);
  // Column 40 lies beyond the last title, so the base style covers the whole row.
  EXPECT_EQ(buf.at(40, 0).fg, FORE);

  // The second title begins at column 15 with a space, the last column here, so none of its
  // letters show.
  Buffer narrow(Rect{0, 0, 16, 1});
  tabs.render(narrow.area(), narrow);
  EXPECT_EQ(narrow.row_text(0), "  Dashboard     ");
}

// Clearing resets the style along with the text: the cell equals a new one, while its neighbour
// outside the area keeps the background.
TEST(ClearTest, BlanksTheAreaOnly) {
  Buffer buf(Rect{0, 0, 5, 3});
  for (uint16_t y = 0; y < 3; ++y) buf.set_string(0, y, "xxxxx", Style::with_bg(BACK));
  Clear{}.render(Rect{1, 1, 3, 1}, buf);
  EXPECT_EQ(rows(buf), (std::vector<std::string>{"xxxxx", "x   x", "xxxxx"}));
  EXPECT_EQ(buf.at(2, 1), Cell{});
  EXPECT_EQ(buf.at(0, 1).bg, BACK);
}

}  // namespace
}  // namespace ferrylo::tui
