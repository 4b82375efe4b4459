#include "util/file_name.h"

#include <gtest/gtest.h>

namespace ferrylo::util {
namespace {

TEST(SanitizeFileName, ReplacesReservedCharactersThenTrimsSpaceThenDots) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a:b", "a_b"},
      {"\"*/:<>?\\|", "_________"},
      {" .name. ", "name"},    // space outside the dots
      {". name .", " name "},  // space inside the dots stays
      {"\u3000x\u00A0", "x"},
      {"   ", ""},
      {"...", ""},
      {"CON", "CON"},
      {"tab\there\x01", "tab\there\x01"},
      {"Grüße.txt", "Grüße.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ferrylo::util
