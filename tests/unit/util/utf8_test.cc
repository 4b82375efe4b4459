#include "util/utf8.h"

#include <gtest/gtest.h>

namespace ferrylo::util {
namespace {

TEST(Utf8, ValidationAndLossyDecoding) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                              // truncated sequence
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

// ASCII is checked a word at a time: a sequence is judged wherever it starts, also across the end
// of a word.
TEST(Utf8, JudgesASequenceAtEveryPlaceInALongText) {
  struct Case {
    std::string sequence;
    bool valid;
  } cases[] = {{"\xC3\xA9", true},  {"\xF0\x9F\x98\x80", true}, {"\xFF", false},
               {"\xE2\x82", false}, {"\xED\xA0\x80", false},    {"\x7F", true}};
  for (const auto& c : cases) {
    for (size_t at = 0; at < 20; ++at) {
      std::string text(20, 'a');
      text.insert(at, c.sequence);
      EXPECT_EQ(is_valid_utf8(text), c.valid) << "case " << &c - cases << " at " << at;
      // Cut right after its first byte, at the end of the text.
      if (c.sequence.size() > 1) {
        EXPECT_FALSE(is_valid_utf8(text.substr(0, at + 1)))
            << "cut case " << &c - cases << " at " << at;
      }
    }
  }
}

TEST(Utf8, CountsAndCutsByScalarValues) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  EXPECT_EQ(scalar_count(s), 4u);
  EXPECT_EQ(scalar_prefix(s, 2), "a\xC3\xA9");
  EXPECT_EQ(scalar_prefix(s, 10), s);
  EXPECT_EQ(scalar_prefix(s, 0), "");
}

TEST(Utf8, TrimsTheUnicodeWhiteSpaceSet) {
  EXPECT_EQ(trim_unicode_whitespace("\t \xC2\xA0"
                                    "x y\xE3\x80\x80\xE2\x80\xA9\n"),
            "x y");
  // A zero-width space is not white space.
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_TRUE(is_blank(" \xC2\x85\xE2\x80\x80"));
  EXPECT_FALSE(is_blank(" . "));
  EXPECT_EQ(ascii_lower("AbC\xC3\x89"), "abc\xC3\x89");
}

}  // namespace
}  // namespace ferrylo::util
