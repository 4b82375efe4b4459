/*
 * Tests the console's printing helpers: colour, aligned fields, section rules, banners, help rows,
 * screen clearing, JSON lines and the record of failed writes. Most tests capture standard output
 * in a pipe, which counts as no terminal and so gives plain text; ForcedColor overrides that to
 * check the escape codes. The failure test instead points standard output at targets that refuse
 * writes, and must reset the recorded status afterwards because it outlives a single print.
 */
#include "console/print.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>

#include "console/color.h"
#include "unit/console/capture_stdout.h"

namespace ferrylo::console {
namespace {

using testing::ForcedColor;
using testing::ScopedEnv;
using testing::ScopedStdoutTerminal;
using testing::StdoutCapture;

TEST(Paint, ColourNeedsATerminalAndNoNoColor) {
  {
    ScopedEnv no_color("NO_COLOR", "");
    ScopedStdoutTerminal terminal(true);
    EXPECT_EQ(paint("1;32", "[ok]"), "[ok]") << "an empty NO_COLOR still counts as set";
  }
  {
    ScopedEnv no_color("NO_COLOR", std::nullopt);
    StdoutCapture capture;  // the real test sees a pipe
    EXPECT_FALSE(color_enabled());
    EXPECT_EQ(paint("1;32", "[ok]"), "[ok]");
  }
  // From here to the end of the test colour is on; the guards of the blocks above have already
  // restored their settings.
  ForcedColor color;
  EXPECT_EQ(paint("1;32", "[ok]"), "\x1b[1;32m[ok]\x1b[0m");
  EXPECT_EQ(paint("90", ""), "\x1b[90m\x1b[0m");
  EXPECT_EQ(tag_warn(), "\x1b[1;33m[warn]\x1b[0m");
  EXPECT_EQ(tag_info(), "\x1b[1;36m[info]\x1b[0m");
}

TEST(PrintField, PadsLabelsToEighteenVisibleColumns) {
  // The label and its colon are padded to 18 columns and one space follows: "Device ID:" takes 10,
  // so 9 spaces come before the value. Padding by bytes would give the accented label one space
  // too few. A label that fills or passes the width keeps the single space, and the colour codes
  // do not count towards it.
  struct Case {
    const char* label;
    const char* plain;
    const char* colored;
  } cases[] = {
      {"Device ID", "Device ID:         v\n", "\x1b[1;37mDevice ID:\x1b[0m         v\n"},
      {"Caf\xC3\xA9", "Caf\xC3\xA9:              v\n",
       "\x1b[1;37mCaf\xC3\xA9:\x1b[0m              v\n"},
      {"Seventeen chars..", "Seventeen chars..: v\n", "\x1b[1;37mSeventeen chars..:\x1b[0m v\n"},
      {"Label of 18 chars.", "Label of 18 chars.: v\n", "\x1b[1;37mLabel of 18 chars.:\x1b[0m v\n"},
  };
  for (const auto& c : cases) {
    {
      ScopedEnv no_color("NO_COLOR", "1");
      StdoutCapture capture;
      print_field(c.label, "v");
      EXPECT_EQ(capture.finish(), c.plain) << c.label;
    }
    ForcedColor color;
    StdoutCapture capture;
    print_field(c.label, "v");
    EXPECT_EQ(capture.finish(), c.colored) << c.label;
  }
}

// The title with a space on both sides and the dashes fill 72 columns: " Session " is 9, leaving
// 63. A title of 70 leaves none, so the dash count must stop at zero.
TEST(PrintSection, RulesOutToColumnSeventyTwo) {
  {
    StdoutCapture capture;
    print_section("Session");
    EXPECT_EQ(capture.finish(), "\n Session " + std::string(63, '-') + "\n");
  }
  {
    StdoutCapture capture;
    print_section(std::string(70, 'x'));
    EXPECT_EQ(capture.finish(), "\n " + std::string(70, 'x') + " \n");
  }
  ForcedColor color;
  StdoutCapture capture;
  print_section("Items");
  EXPECT_EQ(capture.finish(),
            "\n\x1b[1;36m Items \x1b[0m\x1b[90m" + std::string(65, '-') + "\x1b[0m\n");
}

TEST(PrintBanner, RuleTitleRule) {
  const std::string rule(72, '=');
  {
    StdoutCapture capture;
    print_banner("Your local Ferrylo cache.");
    EXPECT_EQ(capture.finish(), rule + "\nFerrylo CLI Your local Ferrylo cache.\n" + rule + "\n");
  }
  ForcedColor color;
  StdoutCapture capture;
  print_banner("sub");
  // The newline comes after the reset code, outside the colour.
  const std::string dim_rule = "\x1b[90m" + rule + "\x1b[0m\n";
  EXPECT_EQ(capture.finish(),
            dim_rule + "\x1b[1;36mFerrylo CLI\x1b[0m \x1b[90msub\x1b[0m\n" + dim_rule);
}

TEST(PrintOkBlock, TagTitleRowsBlankLine) {
  StdoutCapture capture;
  // The rows line up as print_field's do: "CLI mode:" is 9 columns, followed by 10 spaces.
  print_ok_block("Transport preference updated", {{"CLI mode", "p2p"}, {"Note", "n"}});
  EXPECT_EQ(capture.finish(),
            "[ok] Transport preference updated\n"
            "CLI mode:          p2p\n"
            "Note:              n\n"
            "\n");
}

TEST(PrintHelpRow, PadsUsageToFortyTwoWithoutCutting) {
  // Three over the column, so it is printed whole with one space after it; the 16 characters of
  // "ferrylo-cli list" get 26 spaces of padding instead.
  const std::string usage45(45, 'u');
  StdoutCapture capture;
  print_help_row("ferrylo-cli list", "Show your local Ferrylo cache.");
  print_help_row(usage45, "d");
  EXPECT_EQ(capture.finish(), "  ferrylo-cli list" + std::string(26, ' ') +
                                  " Show your local Ferrylo cache.\n  " + usage45 + " d\n");
}

TEST(ClearScreen, OnlyOnATerminal) {
  {
    StdoutCapture capture;
    clear_screen();
    EXPECT_EQ(capture.finish(), "");
  }
  // NO_COLOR plays no part in clearing.
  ScopedEnv no_color("NO_COLOR", "1");
  // Needed because the capture's pipe would otherwise count as no terminal and nothing would be
  // written.
  ScopedStdoutTerminal terminal(true);
  StdoutCapture capture;
  clear_screen();
  EXPECT_EQ(capture.finish(), "\x1b[2J\x1b[H");
}

TEST(PrintJsonLine, CompactSortedRawUtf8) {
  // Keys are given out of order at both levels, to show that nested objects are sorted too.
  util::JsonValue value = {
      {"ok", true}, {"b", {{"z", 1}, {"a", nullptr}}}, {"name", "caf\xC3\xA9 \"q\"\n"}};
  StdoutCapture capture;
  ASSERT_TRUE(print_json_line(value));
  EXPECT_EQ(capture.finish(),
            "{\"b\":{\"a\":null,\"z\":1},\"name\":\"caf\xC3\xA9 \\\"q\\\"\\n\",\"ok\":true}\n");
}

// Standard output on `fd` for one scope, with SIGPIPE held off as the program holds it.
class StdoutOn {
 public:
  // The old descriptor is duplicated before dup2 replaces it. With SIGPIPE ignored, a write to a
  // pipe without a reader returns EPIPE instead of killing the test process.
  explicit StdoutOn(int fd) : saved_(::dup(STDOUT_FILENO)) {
    ::signal(SIGPIPE, SIG_IGN);
    ::dup2(fd, STDOUT_FILENO);
  }
  ~StdoutOn() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::signal(SIGPIPE, SIG_DFL);
    // Clears the kept failure, so that the next case and later tests start with a good status.
    reset_stdout_status();
  }

 private:
  int saved_;
};

TEST(WriteStdout, TheFirstFailedWriteIsKept) {
  struct Case {
    const char* name;
    int errno_value;
    bool reader_gone;
  } cases[] = {{"a reader that went away", EPIPE, true}, {"a full disk", ENOSPC, false}};
  for (const Case& c : cases) {
    int fds[2] = {-1, -1};
    int target = -1;
    // Closing the read end before anything is written makes the first write fail with EPIPE. For
    // the other case, Linux's /dev/full opens normally but fails writes with ENOSPC.
    if (c.errno_value == EPIPE) {
      ASSERT_EQ(::pipe(fds), 0);
      ::close(fds[0]);
      target = fds[1];
    } else {
      target = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(target, 0);
    }
    const std::string text = std::string("failed to write to standard output: ") +
                             std::generic_category().message(c.errno_value);
    {
      // Scoped so that standard output is back in place before the target is closed and before the
      // last check.
      StdoutOn out(target);
      EXPECT_TRUE(stdout_status()) << c.name;
      print_line("first");
      ASSERT_FALSE(stdout_status()) << c.name;
      EXPECT_EQ(stdout_status().error(), StorageError::io(text)) << c.name;
      EXPECT_EQ(stdout_reader_gone(), c.reader_gone) << c.name;
      // print_line leaves its failure to be asked for through stdout_status; the JSON line also
      // returns it, with the same text.
      const Status json = print_json_line(util::JsonValue{{"ok", true}});
      ASSERT_FALSE(json) << c.name;
      EXPECT_EQ(json.error().text(), text) << c.name;
    }
    ::close(target);
  }
  // Holds because leaving the scope above reset the status.
  EXPECT_TRUE(stdout_status());
}

}  // namespace
}  // namespace ferrylo::console
