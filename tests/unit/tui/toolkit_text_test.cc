/*
 * Checks the two ways of shortening text to a number of terminal columns: fit_width() cuts the end
 * and squeeze_middle() cuts the middle, each leaving an ellipsis. Both tables also measure the
 * result with text_width(), since bytes or characters would miscount wide glyphs. A result may be
 * narrower than asked for, but never wider.
 */
#include <gtest/gtest.h>

#include <string>

#include "tui/toolkit/buffer.h"
#include "tui/toolkit/text.h"

namespace ferrylo::tui {
namespace {

TEST(FitWidth, AWiderTextEndsWithTheMarkWithinItsColumns) {
  // In the cluster case the mark takes one of 4 columns; "ab" and the two-column emoji need 4, so
  // the emoji goes entirely. Its literal is split because "c" and "d" would otherwise extend the
  // hex escape.
  struct Case {
    const char* name;
    std::string text;
    uint16_t width;
    std::string fitted;
  } cases[] = {
      {"fits", "abcdef", 6, "abcdef"},
      {"one too many", "abcdefg", 6, "abcde\u2026"},
      {"nothing to show", "abc", 0, ""},
      {"only the mark", "abc", 1, "\u2026"},
      // A wide glyph that would end on the mark's column gives way to the mark, one column short.
      {"wide glyphs", "\u9577\u3044\u540d\u524d", 6, "\u9577\u3044\u2026"},
      {"wide glyphs, odd width", "\u9577\u3044\u540d\u524d", 5, "\u9577\u3044\u2026"},
      // A cluster stays whole: the family emoji is one two-column glyph.
      {"a cluster",
       "ab\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
       "cd",
       4, "ab\u2026"},
  };
  for (const Case& c : cases) {
    const std::string fitted = fit_width(c.text, c.width);
    EXPECT_EQ(fitted, c.fitted) << c.name;
    EXPECT_LE(text_width(fitted), c.width) << c.name;
  }
}

TEST(SqueezeMiddle, AWiderTextKeepsItsStartAndItsEnd) {
  // Of 20 columns the mark takes one, the end 6 and the start 13. Of 16 the end could have 5, but
  // the wide glyph before ".txt" would make it 6, so the end stays at 4 and the start gets 11.
  struct Case {
    const char* name;
    std::string text;
    uint16_t width;
    std::string squeezed;
  } cases[] = {
      {"fits", "report.pdf", 10, "report.pdf"},
      {"the extension stays", "quarterly-report-2024-final-version.pdf", 20,
       "quarterly-rep\u2026on.pdf"},
      {"wide glyphs", std::string(40, 'x') + "\u9577\u3044\u540d\u524d.txt", 16,
       "xxxxxxxxxxx\u2026.txt"},
      {"too narrow for both ends", "abcdef", 2, "a\u2026"},
  };
  for (const Case& c : cases) {
    const std::string squeezed = squeeze_middle(c.text, c.width);
    EXPECT_EQ(squeezed, c.squeezed) << c.name;
    EXPECT_LE(text_width(squeezed), c.width) << c.name;
  }
}

}  // namespace
}  // namespace ferrylo::tui
