#include "console/terminal_text.h"

#include <gtest/gtest.h>

#include "console/color.h"
#include "unit/console/capture_stdout.h"

namespace ferrylo::console {
namespace {

TEST(VisibleWidth, CountsCharactersNotEscapes) {
  EXPECT_EQ(visible_width(""), 0u);
  EXPECT_EQ(visible_width("file"), 4u);
  EXPECT_EQ(visible_width("\x1b[1;32mfile\x1b[0m"), 4u);
  EXPECT_EQ(visible_width("caf\xC3\xA9 \xF0\x9F\x98\x80"), 6u);
  EXPECT_EQ(pad_right("\x1b[1;35mtext\x1b[0m", 7), "\x1b[1;35mtext\x1b[0m   ");
  EXPECT_EQ(pad_right("caf\xC3\xA9", 6), "caf\xC3\xA9  ");
  EXPECT_EQ(pad_right("downloading", 9), "downloading");
  EXPECT_EQ(pad_left("7", 3), "  7");
  EXPECT_EQ(pad_left("1234", 3), "1234");
}

TEST(SanitizeTerminalText, ReplacesControlsAndBrokenBytes) {
  constexpr const char* R = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string safe;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\x1b]0;owned\x07name", std::string(R) + "]0;owned" + R + "name"},
      {"a\tb\r\nc", std::string("a") + R + "b" + R + R + "c"},
      {std::string("nul\0x", 5), std::string("nul") + R + "x"},
      {"del\x7f", std::string("del") + R},
      {"csi\xC2\x9B"
       "31m",
       std::string("csi") + R + "31m"},  // U+009B, the one-character CSI
      {"bad\xFF", std::string("bad") + R},
      // The bidirectional controls: "invoice\u202Efdp.exe" would read as "invoiceexe.pdf".
      {"invoice\u202Efdp.exe", std::string("invoice") + R + "fdp.exe"},
      {"\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069\u200E\u200F\u061C",
       std::string(R) + R + R + R + R + R + R + R + R + R + R},
      // Joiners and other invisible characters of real text stay.
      {"\U0001F469\u200D\U0001F4BB\u200B\u2060", "\U0001F469\u200D\U0001F4BB\u200B\u2060"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_terminal_text(c.text), c.safe) << c.text;
}

// A pipe often ends at a terminal (`list | less -R`), so pretty output is made safe on every
// stream.
TEST(ConsoleText, SanitizesForATerminalAndForAPipe) {
  const std::string name = "evil\x1b[2Jname";
  for (const bool terminal : {false, true}) {
    testing::ScopedStdoutTerminal scoped(terminal);
    EXPECT_EQ(console_text(name), "evil\xEF\xBF\xBD[2Jname") << terminal;
  }
}

}  // namespace
}  // namespace ferrylo::console
