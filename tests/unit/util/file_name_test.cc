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
      // Bidirectional controls would make the name read otherwise than it is.
      {"invoice\u202Efdp.exe", "invoice_fdp.exe"},
      {"\u2066a\u2069\u200E\u200F\u061C", "_a____"},
      {"\u202A name \u202C", "_ name _"},
      {"bad\xE2\x80", "bad\xE2\x80"},  // a cut character is not one of them
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ferrylo::util
