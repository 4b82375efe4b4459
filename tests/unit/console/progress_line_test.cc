/*
 * Pins the exact text of the one-line transfer display: its columns, its arithmetic, how it
 * shrinks to a terminal's width and when it is drawn. progress_of builds a transfer whose clock
 * starts at zero and line_at formats it at a chosen elapsed time, so rates and times left come out
 * the same on each run. Colour and the terminal test are process-wide state, which the fixture
 * sets through colour() and puts back after each test. One test goes through render_progress and
 * reads captured stdout instead.
 */
#include "console/progress_line.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "console/terminal_text.h"
#include "platform/console.h"
#include "util/utf8.h"

namespace ferrylo::console {
namespace {

using namespace std::chrono_literals;

TransferProgress progress_of(std::string label, uint64_t total_bytes, uint64_t total_chunks,
                             std::string direction = "send") {
  TransferProgress p =
      start_transfer_progress(std::move(label), direction, total_bytes, total_chunks);
  // Replaces the time read from the running clock with the clock's epoch, the base to which
  // line_at adds its elapsed time.
  p.started = SteadyTime{};
  return p;
}

std::string line_at(const TransferProgress& p, TransferPhase phase, uint64_t bytes, uint64_t chunks,
                    std::chrono::nanoseconds elapsed, RetryMarker retry = std::nullopt) {
  return format_progress_line(p, phase, bytes, chunks, retry, SteadyTime{} + elapsed);
}

// Colour follows NO_COLOR and the terminal test; each test states what it needs.
class ProgressLine : public ::testing::Test {
 protected:
  // The override and the environment variable outlast a test, so both are cleared here, which also
  // runs after a failed ASSERT.
  void TearDown() override {
    platform::set_terminal_override(platform::StdStream::Output, std::nullopt);
    unsetenv("NO_COLOR");
  }
  // NO_COLOR would win over the terminal override, so turning colour on must also unset it.
  // Turning colour off needs the override alone.
  void colour(bool on) {
    platform::set_terminal_override(platform::StdStream::Output, on);
    if (on) unsetenv("NO_COLOR");
  }
};

TEST_F(ProgressLine, DrawsTheWorkedExample) {
  colour(false);
  const auto p = progress_of("report.pdf", 1'000'000, 8);
  // 393,216 of 1,000,000 bytes is 39.3%, and 0.393 of the 22 bar cells is 8.65, drawn as 9. Over 2
  // s that is 196,608 B/s, or 192 KB/s with 1024 bytes to the KB; the remaining 606,784 bytes then
  // take 3.09 s, shown as 3s.
  EXPECT_EQ(line_at(p, TransferPhase::Uploading, 393'216, 3, 2s),
            "\r[info] send uploading report.pdf           [#########-------------]  39% "
            "384 KB / 977 KB     192 KB/s ETA      3s   3/8");
  EXPECT_EQ(
      line_at(p, TransferPhase::Retrying, 393'216, 3, 2s, std::pair<uint64_t, uint64_t>{2, 5}),
      "\r[info] send retrying  report.pdf           [#########-------------]  39% "
      "384 KB / 977 KB     192 KB/s ETA      3s   3/8 retry 2/5");
}

TEST_F(ProgressLine, PhaseColumnIsNineVisibleColumnsWithOrWithoutColour) {
  const auto p = progress_of("a", 100, 1, "pull");
  for (bool on : {false, true}) {
    colour(on);
    for (auto phase :
         {TransferPhase::Resuming, TransferPhase::Uploading, TransferPhase::Retrying}) {
      const std::string line = line_at(p, phase, 50, 1, 1s);
      const size_t label_at = line.find(" a ");
      ASSERT_NE(label_at, std::string::npos) << line;
      // The carriage return counts as one column here, then come 6 for "[info]", 5 for " pull" and
      // 10 for a space and the nine-column phase. The padding of a shorter phase lies before the "
      // a " that was searched for, so it is included.
      EXPECT_EQ(console::visible_width(line.substr(0, label_at)), 1 + 6 + 5 + 10) << line;
      EXPECT_TRUE(!on || line.starts_with("\r\x1b[1;36m[info]\x1b[0m ")) << line;
    }
    // "downloading" has 11 letters and is not cut to nine, so it pushes the label two columns to
    // the right.
    const std::string down = line_at(p, TransferPhase::Downloading, 50, 1, 1s);
    EXPECT_EQ(console::visible_width(down.substr(0, down.find(" a "))), 1 + 6 + 5 + 12) << down;
  }
  colour(true);
  // The padding follows the reset code: one space fills the phase up to nine columns and one
  // separates it from the label.
  EXPECT_NE(line_at(p, TransferPhase::Complete, 100, 1, 1s).find("\x1b[1;32mcomplete\x1b[0m  a "),
            std::string::npos);
}

TEST_F(ProgressLine, ClampsCountsAndHandlesEmptyAndIdleTransfers) {
  colour(false);
  // The empty transfer has its totals raised to 1, and the 5 bytes and 3 chunks reported are
  // clamped to them. Elapsed time counts as at least 50 ms: 512 KB after 10 ms shows 10 MB/s, not
  // 50. Halves round up: 12.5% shows as 13%, 5.5 bar cells as 6 and 16.5 as 17. With no bytes done
  // there is no rate to divide by, so the time left is "--". The Complete phase ends the line with
  // a newline.
  struct Case {
    const char* name;
    TransferProgress progress;
    uint64_t bytes, chunks;
    std::chrono::nanoseconds elapsed;
    TransferPhase phase;
    std::string expected;
  } cases[] = {
      {"empty transfer", progress_of("e", 0, 0), 5, 3, 1s, TransferPhase::Complete,
       "\r[info] send complete  e                    [######################] 100% 1 B / 1 B       "
       " 1 B/s ETA      0s   1/1\n"},
      {"nothing done yet", progress_of("n", 4096, 4), 0, 0, 0s, TransferPhase::Uploading,
       "\r[info] send uploading n                    [----------------------]   0% 0 B / 4.0 KB    "
       "    0 B/s ETA      --   0/4"},
      {"first 50 ms", progress_of("r", 1 << 20, 10), 1 << 19, 5, 10ms, TransferPhase::Resuming,
       "\r[info] send resuming  r                    [###########-----------]  50% 512 KB / 1.0 MB "
       "     10 MB/s ETA      0s   5/10"},
      {"an eighth", progress_of("q", 1000, 8), 125, 1, 1s, TransferPhase::Downloading,
       "\r[info] send downloading q                    [###-------------------]  13% 125 B / 1000 "
       "B      125 B/s ETA      7s   1/8"},
      {"quarter", progress_of("x", 100, 4), 25, 1, 25s, TransferPhase::Uploading,
       "\r[info] send uploading x                    [######----------------]  25% 25 B / 100 B    "
       "    1 B/s ETA  1m 15s   1/4"},
      {"three quarters", progress_of("x", 100, 4), 75, 3, 75s, TransferPhase::Uploading,
       "\r[info] send uploading x                    [#################-----]  75% 75 B / 100 B    "
       "    1 B/s ETA     25s   3/4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line_at(c.progress, c.phase, c.bytes, c.chunks, c.elapsed), c.expected) << c.name;
  }
}

TEST_F(ProgressLine, SqueezesTheLabelAndMakesItSafe) {
  colour(false);
  const auto line = [](std::string label) {
    const std::string l =
        line_at(progress_of(std::move(label), 10, 1), TransferPhase::Uploading, 0, 0, 1s);
    // Skips the fixed prefix and stops before the separating space, so the returned label still
    // has its padding to 20 columns.
    const size_t start = std::string("\r[info] send uploading ").size();
    return l.substr(start, l.find(" [") - start);
  };
  EXPECT_EQ(line("a\nb"), "a b" + std::string(17, ' '));
  EXPECT_EQ(line(std::string(20, 'x')), std::string(20, 'x'));
  // The cut keeps 20 characters and then adds the dots, so such a label takes 23 columns, not 20.
  EXPECT_EQ(line(std::string(21, 'y')), std::string(20, 'y') + "...");
  // The escape byte becomes U+FFFD, which counts as one column: 1 + 7 + 12 spaces make 20.
  EXPECT_EQ(line("\x1b[31mred"), "\xEF\xBF\xBD[31mred" + std::string(12, ' '));
}

// Within a terminal's width the line gives up, in turn, the rate, the time left, the chunk count,
// the label's room and the bar, then its end; so it takes one row at any width.
TEST_F(ProgressLine, FitsTheTerminalsWidth) {
  colour(false);
  const auto p = progress_of("report.pdf", 1'000'000, 8);
  const std::pair<uint64_t, uint64_t> second_of_five{2, 5};
  // The full line is 119 columns wide and must stay below the terminal's width, so it fits 120 but
  // not 119. Dropping the rate (13 columns), the time left (12) and the chunk count (6) leaves 88.
  // At 80 the label's room shrinks by 9 to 11 columns, and at 74 to 5, giving "re...". The retry
  // marker is kept while the label goes: 88 + 10 - 21 = 77.
  struct Case {
    size_t columns;
    RetryMarker retry;
    std::string expected;
  } cases[] = {
      {120, std::nullopt,
       "\r[info] send uploading report.pdf           [#########-------------]  39% 384 KB / 977 KB "
       "    192 KB/s ETA      3s   3/8"},
      {119, std::nullopt,
       "\r[info] send uploading report.pdf           [#########-------------]  39% 384 KB / 977 KB "
       "ETA      3s   3/8"},
      {100, std::nullopt,
       "\r[info] send uploading report.pdf           [#########-------------]  39% 384 KB / 977 KB "
       "  3/8"},
      {90, std::nullopt,
       "\r[info] send uploading report.pdf           [#########-------------]  39% 384 KB / 977 "
       "KB"},
      {80, std::nullopt,
       "\r[info] send uploading report.pdf  [#########-------------]  39% 384 KB / 977 KB"},
      {74, std::nullopt,
       "\r[info] send uploading re... [#########-------------]  39% 384 KB / 977 KB"},
      {80, second_of_five,
       "\r[info] send retrying  [#########-------------]  39% 384 KB / 977 KB retry 2/5"},
      {60, std::nullopt, "\r[info] send uploading  39% 384 KB / 977 KB"},
      {30, std::nullopt, "\r[info] send uploading  39% 38"},
      {1, std::nullopt, "\r"},
  };
  for (const auto& c : cases) {
    const TransferPhase phase = c.retry ? TransferPhase::Retrying : TransferPhase::Uploading;
    EXPECT_EQ(format_progress_line(p, phase, 393'216, 3, c.retry, SteadyTime{} + 2s, c.columns),
              c.expected)
        << c.columns;
  }

  // Every width, with wide characters in the label and colour on: never a column too many, and
  // no colour left running.
  colour(true);
  for (const std::string& label :
       {std::string("a"), std::string("report.pdf"),
        std::string("\u4e00\u4e25\u4e4a\u58fc\u5921.txt"), std::string(40, 'n')}) {
    const auto q = progress_of(label, 1'000'000, 8, "pull");
    // The range runs past the full width: for report.pdf, 119 plus 2 for the longer phase and 10
    // for the retry marker is 131.
    for (size_t columns = 1; columns <= 140; ++columns) {
      const std::string line = format_progress_line(q, TransferPhase::Downloading, 393'216, 3,
                                                    second_of_five, SteadyTime{} + 2s, columns);
      // Counts columns independently of visible_width, which counts characters: an ideograph takes
      // two columns, the carriage return none, and a colour sequence is skipped up to its closing
      // 'm'.
      size_t width = 0;
      for (size_t at = 0; at < line.size();) {
        if (line[at] == '\x1b') {
          at = line.find('m', at) + 1;
          continue;
        }
        const char32_t ch = util::next_scalar(line, at);
        width += ch >= 0x4e00 && ch <= 0x9fff ? 2 : ch == '\r' ? 0 : 1;
      }
      EXPECT_LT(width, columns) << label << " at " << columns << ": " << line;
      // The last escape in the line, if there is one, must be the reset, even where the line was
      // cut inside coloured text.
      const size_t paint = line.rfind("\x1b[");
      EXPECT_TRUE(paint == std::string::npos || line.compare(paint, 4, "\x1b[0m") == 0)
          << label << " at " << columns << ": " << line;
    }
  }
}

TEST_F(ProgressLine, IsDrawnOnlyOnATerminalAndNeverInJsonMode) {
  colour(false);
  platform::set_terminal_override(platform::StdStream::Output, false);
  EXPECT_FALSE(progress_enabled(false));
  EXPECT_FALSE(progress_enabled(true));
  testing::internal::CaptureStdout();
  render_progress(progress_of("a", 1, 1), TransferPhase::Complete, 1, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  platform::set_terminal_override(platform::StdStream::Output, true);
  EXPECT_TRUE(progress_enabled(false));
  EXPECT_FALSE(progress_enabled(true));
  // The terminal override alone would allow colour, and the expected start of the line has no
  // colour codes.
  setenv("NO_COLOR", "", 1);
  testing::internal::CaptureStdout();
  render_progress(progress_of("a", 1, 1), TransferPhase::Complete, 1, 1);
  const std::string drawn = testing::internal::GetCapturedStdout();
  // render_progress is given no time, so just the two ends of the line are compared, not the rate.
  EXPECT_TRUE(drawn.starts_with("\r[info] send complete  a ")) << drawn;
  // What a longer line drawn before left is erased.
  EXPECT_TRUE(drawn.ends_with("1/1\x1b[K\n")) << drawn;
}

TEST(TransferProgressStart, RaisesZeroChunksToOne) {
  const auto p = start_transfer_progress("lbl", "pull", 0, 0);
  // A total of at least one keeps the chunk count from reading 0/0.
  EXPECT_EQ(p.total_chunks, 1u);
  EXPECT_EQ(p.direction, "pull");
  // Two readings of a steady clock may be equal, hence no strict comparison.
  EXPECT_LE(p.started, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace ferrylo::console
