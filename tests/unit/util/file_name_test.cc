#include "util/file_name.h"

#include <gtest/gtest.h>

#include "util/compiler_warnings.h"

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
      // A control character is no part of a name a system shows whole; white space at the ends
      // goes first.
      {"tab\there\x01", "tab_here_"},
      {"new\nline\x1b[2J.txt\n", "new_line_[2J.txt"},
      {"del\x7f c1\xC2\x85.pdf", "del_ c1_.pdf"},
      {"Grüße.txt", "Grüße.txt"},
      // Bidirectional controls would make the name read otherwise than it is.
      {"invoice\u202Efdp.exe", "invoice_fdp.exe"},
      {"\u2066a\u2069\u200E\u200F\u061C", "_a____"},
      {"\u202A name \u202C", "_ name _"},
      {"bad\xE2\x80", "bad\xE2\x80"},  // a cut character is not one of them
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

// Cut at a character boundary, the extension kept, so that every system can save it.
TEST(FitFileName, KeepsTheExtensionAndWholeCharacters) {
  const std::string e300 = [] {
    std::string out;
    for (int i = 0; i < 150; ++i) out += "\xC3\xA9";  // two bytes each
    return out;
  }();
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"fits", std::string(251, 'a') + ".txt", std::string(251, 'a') + ".txt"},
      {"one byte over", std::string(252, 'a') + ".txt", std::string(251, 'a') + ".txt"},
      {"two-byte characters", e300 + ".pdf", e300.substr(0, 250) + ".pdf"},
      {"a cut inside a character", "xx" + e300 + ".pdf", "xx" + e300.substr(0, 248) + ".pdf"},
      {"no extension", std::string(300, 'b'), std::string(255, 'b')},
      {"an extension without room", "a." + std::string(300, 'c'), "a." + std::string(253, 'c')},
      {"a cut before dots", std::string(250, 'd') + "....." + std::string(10, 'd') + ".txt",
       std::string(250, 'd') + ".txt"},
  };
  for (const auto& c : cases) {
    const std::string fitted = fit_file_name(c.in);
    EXPECT_EQ(fitted, c.out) << c.name;
    EXPECT_LE(fitted.size(), MAX_FILE_NAME_BYTES) << c.name;
  }
  FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
  EXPECT_EQ(sanitize_file_name(" " + std::string(300, 'n') + ".md "),
            std::string(252, 'n') + ".md");
  FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_END
}

}  // namespace
}  // namespace ferrylo::util
