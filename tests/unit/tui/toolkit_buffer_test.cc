#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/toolkit/buffer.h"

namespace ferrylo::tui {
namespace {

constexpr Color RED{200, 0, 0};
constexpr Color BLUE{0, 0, 200};

TEST(RectTest, InnerAndIntersection) {
  EXPECT_EQ((Rect{2, 3, 10, 6}.inner(1)), (Rect{3, 4, 8, 4}));
  EXPECT_EQ((Rect{2, 3, 1, 6}.inner(1)).area(), 0u);
  EXPECT_EQ((Rect{0, 0, 10, 10}.intersection(Rect{5, 8, 10, 10})), (Rect{5, 8, 5, 2}));
  EXPECT_EQ((Rect{0, 0, 4, 4}.intersection(Rect{6, 6, 2, 2})).area(), 0u);
}

TEST(StyleTest, PatchKeepsWhatTheTopLeavesOpen) {
  const Style under = Style::with_fg(RED).bg_color(BLUE);
  const Style over = Style{}.fg_color(BLUE).bold();
  EXPECT_EQ(under.patch(over), (Style{BLUE, BLUE, BOLD}));
  EXPECT_EQ(over.patch(Style{}.underlined()), (Style{BLUE, std::nullopt, BOLD | UNDERLINED}));
}

TEST(TextWidth, CountsTerminalColumns) {
  struct Case {
    const char* text;
    uint16_t width;
  } cases[] = {
      {"", 0},
      {"plain", 5},
      {"caf\xC3\xA9", 4},                // precomposed
      {"cafe\xCC\x81", 4},               // e + combining acute
      {"\xE5\xA0\xB1\xE5\x91\x8A", 4},   // two CJK ideographs
      {"\xF0\x9F\x98\x80!", 3},          // emoji
      {"\xE2\x80\xA2 \xE2\x95\xAD", 3},  // bullet and box corner are narrow
      {"a\tb\x1b", 4},                   // controls count as the U+FFFD shown for them
      {"bad\xFF", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(text_width(c.text), c.width) << c.text;
}

// Multi-scalar glyphs: each takes one cell (and its width in columns), so the text after it
// stays where the row's other cells put it.
TEST(BufferSetString, GraphemeClustersTakeOneCellEach) {
  struct Case {
    const char* name;
    std::string glyph;
    uint16_t width;
  } cases[] = {
      {"family ZWJ sequence",
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 2},
      {"flag", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2},
      {"heart with VS16", "\xE2\x9D\xA4\xEF\xB8\x8F", 2},
      {"skin tone", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2},
      {"combining marks", "e\xCC\x81\xCC\xA3", 1},
      {"full width", "\xEF\xBC\xA1", 2},
      {"Hangul jamo", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_width(c.glyph), c.width);
    Buffer buf(Rect{0, 0, 8, 1});
    EXPECT_EQ(buf.set_string(0, 0, "<" + c.glyph + ">", Style{}), c.width + 2);
    EXPECT_EQ(buf.at(1, 0).symbol, c.glyph);
    if (c.width == 2) {
      EXPECT_EQ(buf.at(2, 0).symbol, "");
    }
    EXPECT_EQ(buf.at(1 + c.width, 0).symbol, ">");
  }
}

TEST(BufferSetString, CutsAtTheEdgesAndStyles) {
  Buffer buf(Rect{0, 0, 6, 2});
  EXPECT_EQ(buf.set_string(1, 0, "abcdefgh", Style::with_fg(RED)), 6);
  EXPECT_EQ(buf.row_text(0), " abcde");
  EXPECT_EQ(buf.at(1, 0).fg, RED);
  EXPECT_EQ(buf.at(0, 0).fg, std::nullopt);
  EXPECT_EQ(buf.set_string(0, 1, "abcdef", Style{}, 2), 2);
  EXPECT_EQ(buf.row_text(1), "ab    ");
  // Off the buffer nothing is written.
  EXPECT_EQ(buf.set_string(9, 1, "x", Style{}), 9);
  EXPECT_EQ(buf.set_string(0, 5, "x", Style{}), 0);
  // A style is laid over what is there.
  buf.set_string(1, 0, "Z", Style::with_bg(BLUE));
  EXPECT_EQ(buf.at(1, 0).fg, RED);
  EXPECT_EQ(buf.at(1, 0).bg, BLUE);
}

TEST(BufferSetString, ControlCharactersNeverReachACell) {
  Buffer buf(Rect{0, 0, 12, 1});
  buf.set_string(0, 0,
                 "a\x1b]0;x\x07"
                 "b\xC2\x9B"
                 "c",
                 Style{});
  EXPECT_EQ(buf.row_text(0),
            "a\xEF\xBF\xBD]0;x\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c  ");
}

TEST(BufferSetString, WideAndCombiningCharacters) {
  const std::string wide = "\xE5\xA0\xB1";  // one ideograph, two columns
  Buffer buf(Rect{0, 0, 5, 1});
  EXPECT_EQ(buf.set_string(0, 0, "a" + wide + "b", Style{}), 4);
  EXPECT_EQ(buf.at(1, 0).symbol, wide);
  EXPECT_EQ(buf.at(2, 0).symbol, "");
  EXPECT_EQ(buf.row_text(0), "a" + wide + "b ");

  // A wide character that does not fit is left out whole.
  EXPECT_EQ(buf.set_string(3, 0, "x" + wide, Style{}), 4);
  EXPECT_EQ(buf.row_text(0), "a" + wide + "x ");

  // Overwriting either half blanks the other.
  buf.set_string(2, 0, "y", Style{});
  EXPECT_EQ(buf.row_text(0), "a yx ");
  buf.set_string(1, 0, wide, Style{});
  buf.set_string(1, 0, "z", Style{});
  EXPECT_EQ(buf.row_text(0), "az x ");

  // A combining mark joins the cell before it.
  buf.set_string(0, 0, "e\xCC\x81!", Style{});
  EXPECT_EQ(buf.at(0, 0).symbol, "e\xCC\x81");
  EXPECT_EQ(buf.at(1, 0).symbol, "!");
}

TEST(BufferResetRect, BlanksAWideCharacterItCuts) {
  const std::string wide = "\xE5\xA0\xB1";
  Buffer buf(Rect{0, 0, 6, 1});
  buf.set_string(0, 0, "a" + wide + wide + "b", Style::with_fg(RED));
  buf.reset_rect(Rect{2, 0, 2, 1});  // the right half of one, the left half of the other
  EXPECT_EQ(buf.row_text(0), "a    b");
  EXPECT_EQ(buf.at(2, 0), Cell{});
}

std::vector<std::pair<uint16_t, uint16_t>> positions(const std::vector<Buffer::Update>& updates) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  for (const auto& u : updates) out.emplace_back(u.x, u.y);
  return out;
}

TEST(BufferDiff, OnlyChangedCells) {
  Buffer before(Rect{0, 0, 4, 3});
  before.set_string(0, 0, "abcd", Style{});
  before.set_string(0, 2, "wxyz", Style{});
  Buffer after = before;
  EXPECT_TRUE(after.diff(before).empty());

  after.set_string(1, 0, "B", Style{});               // a symbol
  after.set_style(Rect{3, 2, 1, 1}, Style{}.bold());  // only a style
  const auto updates = after.diff(before);
  EXPECT_EQ(positions(updates), (std::vector<std::pair<uint16_t, uint16_t>>{{1, 0}, {3, 2}}));
  EXPECT_EQ(updates[0].cell->symbol, "B");
  EXPECT_EQ(updates[1].cell->modifiers, BOLD);
}

TEST(BufferDiff, WideCharacterChanges) {
  const std::string wide = "\xE5\xA0\xB1";
  Buffer narrow(Rect{0, 0, 4, 1});
  narrow.set_string(0, 0, "abcd", Style{});
  Buffer with_wide = narrow;
  with_wide.set_string(1, 0, wide, Style{});
  // Drawing it: one update, its second half is covered by the terminal.
  EXPECT_EQ(positions(with_wide.diff(narrow)),
            (std::vector<std::pair<uint16_t, uint16_t>>{{1, 0}}));
  // Replacing it: both of its columns are written again.
  EXPECT_EQ(positions(narrow.diff(with_wide)),
            (std::vector<std::pair<uint16_t, uint16_t>>{{1, 0}, {2, 0}}));
}

TEST(BufferDiff, AnUnsteadyGlyphRewritesTheRestOfItsRow) {
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
  Buffer before(Rect{0, 0, 6, 2}), after(Rect{0, 0, 6, 2});
  before.set_string(0, 0, "ab cd", Style{});
  before.set_string(0, 1, "xyz", Style{});
  after.set_string(0, 0, "a" + flag + "cd", Style{});
  after.set_string(0, 1, "xyz", Style{});
  std::vector<uint16_t> columns;
  for (const auto& u : after.diff(before)) {
    EXPECT_EQ(u.y, 0) << "the other row is untouched";
    columns.push_back(u.x);
  }
  // The flag, then every cell after it (its own second half is not a cell to write).
  EXPECT_EQ(columns, (std::vector<uint16_t>{1, 3, 4, 5}));
}

TEST(BufferDiff, DifferentAreasRewriteEverything) {
  Buffer small(Rect{0, 0, 2, 1});
  Buffer large(Rect{0, 0, 3, 2});
  EXPECT_EQ(large.diff(small).size(), 6u);
}

}  // namespace
}  // namespace ferrylo::tui
