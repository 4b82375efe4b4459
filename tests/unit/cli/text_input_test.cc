#include "cli/text_input.h"

#include <gtest/gtest.h>

namespace ferrylo::cli {
namespace {

TEST(TextInput, CountsLinesAndCharacters) {
  struct Case {
    const char* text;
    size_t lines;
    size_t characters;
  } cases[] = {
      {"abc", 1, 3},
      {"abc\n", 1, 4},
      {"a\nb", 2, 3},
      {"a\nb\n", 2, 4},
      {"a\n\nb", 3, 4},
      {"a\r\nb\r\n", 2, 6},
      {"\n", 1, 1},
      {"hello world", 1, 11},
      {"\xC3\xA9\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_lines(c.text), c.lines) << c.text;
    EXPECT_EQ(count_characters(c.text), c.characters) << c.text;
  }
}

TEST(TextInput, AGivenTextIsKeptUnlessBlankAndWithinTheLimit) {
  const TextLimit limit{14, "too large"};
  EXPECT_EQ(*read_share_text(std::string("  two  spaces "), limit), "  two  spaces ");
  const auto longer = read_share_text(std::string("  two  spaces !"), limit);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), StorageError::message("too large"));
}

}  // namespace
}  // namespace ferrylo::cli
