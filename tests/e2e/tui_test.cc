// The dashboard through the real binary, in a tmux pane: what the user sees.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/harness.h"
#include "e2e/tmux_pane.h"
#include "relay/loopback_relay.h"

namespace ferrylo::e2e {
namespace {

// Runs the real CLI binary against a sandbox and a loopback relay and compares what it puts on
// screen or on its output streams. The fixture points the sandbox at the relay; a test then starts
// a shell command in a tmux pane, sends keys and checks the screen text each wait hands back.
// Waiting for a known text before the next step keeps keys and checks in step with the redraws.
// The last test needs no pane, so it stands outside the fixture with its own sandbox.
class TuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns from SetUp at once and the test body does not run.
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    sb_.set_env("FERRYLO_API_BASE_URL", relay_.base_url());
  }
  // Declared before the sandbox, so it is destroyed after it.
  test_relay::LoopbackRelay relay_;
  Sandbox sb_;
};

TEST_F(TuiTest, DashboardSwitchesPagesAndQuitGivesTheShellItsScreenBack) {
  // Sent before the dashboard starts, so its first refresh already counts one local item.
  ASSERT_EQ(sb_.run({"send-text", "first note from the shell"}).status, 0);
  // The exit status is echoed straight after tui, before another command can overwrite $?.
  TmuxPane pane(sb_, relay_.base_url(), 100, 30,
                "echo shell-before; stty -g > stty.before; " FERRYLO_CLI_BINARY
                " tui; echo \"tui-exit=$?\"; stty -g > stty.after");
  ASSERT_TRUE(pane.started());

  std::string shown = pane.wait_for_text("Live session refreshed.");
  ASSERT_TRUE(has(shown, "\u256d Ferrylo TUI \u2500")) << shown;
  EXPECT_TRUE(has(shown, "1 local  |  0 remote  |  0 linked  |  menu focus")) << shown;
  EXPECT_TRUE(has(shown, "\u256d Local cache \u2500"));
  EXPECT_TRUE(has(shown, "UPSERT Pasted text")) << shown;
  EXPECT_FALSE(has(shown, "shell-before")) << "the dashboard draws on the alternate screen";

  pane.keys("Right");
  shown = pane.wait_for_text("\u256d Stream \u2500");
  EXPECT_TRUE(has(shown, ">> Pasted text")) << shown;
  EXPECT_TRUE(has(shown, "first note from the shell")) << shown;

  // The first Left undoes the Right above; the second goes on past the opening page to the keymap.
  pane.keys("Left");
  pane.keys("Left");
  shown = pane.wait_for_text("\u256d Keymap and notes \u2500");
  EXPECT_TRUE(has(shown, "Left / Right switch pages when menu focus is active")) << shown;

  pane.keys("q");
  shown = pane.wait_for_text("tui-exit=");
  EXPECT_TRUE(has(shown, "shell-before")) << shown;
  EXPECT_TRUE(has(shown, "tui-exit=0")) << shown;
  EXPECT_FALSE(has(shown, "Ferrylo TUI")) << shown;
  // The exit line is printed before the shell opens stty.after, so seeing that line does not mean
  // the file exists yet.
  pane.wait_for(
      [&](const std::string&) { return std::filesystem::exists(sb_.home() / "stty.after"); });
  EXPECT_EQ(read_file(sb_.home() / "stty.after"), read_file(sb_.home() / "stty.before"))
      << "terminal modes restored exactly";
}

TEST_F(TuiTest, CtrlCQuitsWithTheComposerOpen) {
  TmuxPane pane(sb_, relay_.base_url(), 100, 30,
                "stty -g > stty.before; " FERRYLO_CLI_BINARY
                " tui; echo \"tui-exit=$?\"; stty -g > stty.after");
  ASSERT_TRUE(pane.started());
  pane.wait_for_text("Live session refreshed.");
  pane.keys("n");
  std::string shown = pane.wait_for_text("\u256d Compose text note \u2500");
  // An empty draft already counts as one line.
  ASSERT_TRUE(has(shown, "0 chars  |  1 lines")) << shown;
  pane.keys("h");
  pane.keys("i");
  // Shows that both keys reached the draft before Ctrl-C is sent.
  pane.wait_for_text("2 chars  |  1 lines");
  pane.keys("C-c");
  shown = pane.wait_for_text("tui-exit=");
  EXPECT_TRUE(has(shown, "tui-exit=0")) << shown;
  pane.wait_for(
      [&](const std::string&) { return std::filesystem::exists(sb_.home() / "stty.after"); });
  EXPECT_EQ(read_file(sb_.home() / "stty.after"), read_file(sb_.home() / "stty.before"));
  // Nothing was sent: the draft went with the composer.
  const RunResult listed = sb_.run({"list", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The quotes match only a whole JSON string, so a longer word containing hi does not count.
  EXPECT_EQ(listed.out.find("\"hi\""), std::string::npos) << listed.out;
}

TEST_F(TuiTest, TooSmallTerminalShowsOnlyItsPanelUntilResized) {
  // 71 columns is one short of the required 72, while 30 rows exceed 24, so width alone brings up
  // the panel.
  TmuxPane pane(sb_, relay_.base_url(), 71, 30, FERRYLO_CLI_BINARY " tui");
  ASSERT_TRUE(pane.started());
  std::string shown = pane.wait_for_text("Terminal too small");
  EXPECT_TRUE(has(shown, "Resize the terminal to at least 72x24.")) << shown;
  EXPECT_FALSE(has(shown, "Controls")) << shown;

  // No key follows, so the resize itself must trigger the redraw.
  pane.resize(100, 30);
  shown = pane.wait_for_text("\u256d Controls \u2500");
  EXPECT_FALSE(has(shown, "Terminal too small")) << shown;
  EXPECT_TRUE(has(shown, "0 local")) << shown;
}

TEST(Tui, JsonModeAndNoTerminalAreRefusedAndLeaveTheConsoleAlone) {
  Sandbox sb;
  sb.set_env("FERRYLO_API_BASE_URL", "http://127.0.0.1:9");
  // Output is captured here too, yet the error names the mode, not the missing terminal.
  const RunResult result = sb.run({"tui", "--json"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Ferrylo CLI error: tui is only available in pretty mode\n");

  // Pipes in place of a terminal, as in a script or under `| tee`.
  const RunResult piped = sb.run({"tui"});
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.out, "");
  EXPECT_EQ(piped.err,
            "Ferrylo CLI error: tui needs a terminal: run it with standard input and output on "
            "one, not redirected (for scripts, use 'ferrylo-cli status' or 'ferrylo-cli list')\n");
}

}  // namespace
}  // namespace ferrylo::e2e
