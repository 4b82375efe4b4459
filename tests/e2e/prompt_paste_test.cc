// The prompts of send-text, send-bundle and pair in a real terminal: what is pasted stays in the
// program, and the shell finds the terminal as it was.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/harness.h"
#include "e2e/tmux_pane.h"
#include "relay/loopback_relay.h"

namespace ferrylo::e2e {
namespace {

using nlohmann::json;

constexpr const char* LEAKY_PASTE = "first paragraph\n\ntouch LEAKED\n";
constexpr const char* TWO_LINE_TOKEN = "HX-AAAA-BBBB-CCCC\ntouch LEAKED\n";

class PromptPaste : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    sb_.set_env("FERRYLO_API_BASE_URL", relay_.base_url());
    sb_.set_env("NO_COLOR", "1");
  }

  json run_json(const std::vector<std::string>& args) {
    const RunResult r = sb_.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out);
  }
  size_t item_count() { return run_json({"--json", "list"})["items"].size(); }
  // The text of the newest item, its note for a note and its preview for a bundle.
  std::string newest_text() {
    const json items = run_json({"--json", "list"})["items"];
    if (items.empty()) return "<none>";
    const json& item = items[0];
    return item["text_content"].is_string() ? item["text_content"].get<std::string>()
                                            : item["text_preview"].get<std::string>();
  }

  test_relay::LoopbackRelay relay_;
  Sandbox sb_;
};

TEST_F(PromptPaste, APasteStaysInThePromptAndTheShellGetsItsTerminalBack) {
  struct Case {
    const char* name;
    const char* command;
    const char* wait_for;  // the prompt is up
    std::function<void(TmuxPane&)> enter;
    int exit;
    size_t stored;  // items added
    std::function<void()> check;
  } cases[] = {
      {"send-text, a paste with a blank line and a command", "send-text", "Finish with a blank",
       [](TmuxPane& p) {
         p.paste(LEAKY_PASTE);
         p.keys("Enter");
       },
       0, 1, [&] { EXPECT_EQ(newest_text(), LEAKY_PASTE); }},
      {"send-text, a terminal without bracketed paste", "send-text", "Finish with a blank",
       [](TmuxPane& p) { p.paste(LEAKY_PASTE, false); }, 0, 1,
       [&] { EXPECT_EQ(newest_text(), "first paragraph\n"); }},
      {"send-bundle, a transcript from the terminal", "send-bundle --title Chat",
       "Finish with a blank",
       [](TmuxPane& p) {
         p.type("typed first");
         p.keys("Enter");
         p.paste("user: hi\n\nassistant: hello\n");
         p.keys("Enter");
       },
       0, 1, [&] { EXPECT_EQ(newest_text(), "typed first\nuser: hi\n\nassistant: hello\n"); }},
      {"pair, a token pasted with its line break", "pair", "pair> ",
       [](TmuxPane& p) { p.paste("  PASTED-TOKEN \n"); }, 0, 0,
       [&] {
         EXPECT_EQ(run_json({"--json", "status"})["pair_token"], "PASTED-TOKEN");
       }},
      // A token is one line, bracketed paste or not; the one stored stays.
      {"pair, a two-line paste", "pair", "pair> ", [](TmuxPane& p) { p.paste(TWO_LINE_TOKEN); }, 1,
       0,
       [&] {
         EXPECT_EQ(run_json({"--json", "status"})["pair_token"], "PASTED-TOKEN");
       }},
      {"pair, a two-line paste without bracketed paste", "pair", "pair> ",
       [](TmuxPane& p) { p.paste(TWO_LINE_TOKEN, false); }, 1, 0,
       [&] {
         EXPECT_EQ(run_json({"--json", "status"})["pair_token"], "PASTED-TOKEN");
       }},
      {"send-text, Ctrl+C", "send-text", "Finish with a blank",
       [](TmuxPane& p) {
         p.type("abc");
         p.keys("C-c");
       },
       130, 0, [] {}},
  };

  for (const auto& c : cases) {
    std::filesystem::remove(sb_.home() / "leftover");
    const size_t items_before = item_count();
    // The shell survives a Ctrl+C meant for the program (a trap, not an ignored signal, which
    // the program would inherit).
    const std::string script = std::string("trap : INT; stty -g > stty.before; ") +
                               FERRYLO_CLI_BINARY + " " + c.command +
                               "; echo \"exit=$?\"; stty -g > stty.after; echo probe-ready; "
                               "cat -v > leftover; echo probe-done";
    TmuxPane pane(sb_, relay_.base_url(), 100, 40, script);
    ASSERT_TRUE(pane.started()) << c.name;
    pane.wait_for_text(c.wait_for);
    c.enter(pane);
    std::string shown = pane.wait_for_text("probe-ready");
    EXPECT_TRUE(has(shown, "exit=" + std::to_string(c.exit))) << c.name << "\n" << shown;
    // Whatever the program left unread, and the marks of a paste mode left on, would reach the
    // next reader of the terminal.
    pane.paste("probe\n");
    pane.keys("C-d");
    pane.wait_for_text("probe-done");
    EXPECT_EQ(read_file(sb_.home() / "leftover"), "probe\n") << c.name;
    EXPECT_EQ(read_file(sb_.home() / "stty.after"), read_file(sb_.home() / "stty.before"))
        << c.name;
    EXPECT_FALSE(std::filesystem::exists(sb_.home() / "LEAKED")) << c.name;
    EXPECT_EQ(item_count(), items_before + c.stored) << c.name;
    c.check();
  }
}

// An interactive bash with bracketed paste off, as before bash 5.1 and in many inputrc files:
// what is typed ahead reaches the program as the shell left it, and a line left over runs.
class ShellPrompt : public PromptPaste {
 protected:
  void start(TmuxPane& pane) {
    ASSERT_TRUE(pane.started());
    pane.type("bind 'set enable-bracketed-paste off'; PS1='$ '; f() { " +
              std::string(FERRYLO_CLI_BINARY) + " \"$@\"; }; stty -g > stty.before; clear");
    pane.keys("Enter");
    pane.wait_for([](const std::string& s) { return s.starts_with("$\n"); });
  }
  // The shell has its prompt back and has run nothing it was not given.
  void expect_shell_as_before(TmuxPane& pane) {
    pane.type("stty -g > stty.after; echo probe-$((6*7))");
    pane.keys("Enter");
    const std::string shown = pane.wait_for_text("probe-42");
    EXPECT_FALSE(has(shown, "command not found")) << shown;
    EXPECT_FALSE(std::filesystem::exists(sb_.home() / "LEAK")) << shown;
    EXPECT_EQ(read_file(sb_.home() / "stty.after"), read_file(sb_.home() / "stty.before"));
  }
  static std::vector<std::string> lines_of(const std::string& screen) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < screen.size();) {
      const size_t end = std::min(screen.find('\n', at), screen.size());
      lines.push_back(screen.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
};

TEST_F(ShellPrompt, LinesTypedAheadOfThePromptAreKeptAndShown) {
  TmuxPane pane(sb_, relay_.base_url(), 100, 40, "exec bash --norc --noprofile -i");
  start(pane);
  // In one go: the shell reads its command line, and the rest waits for the program.
  pane.type("f send-text\rhello\rworld\r\r");
  const std::string shown = pane.wait_for_text("Text shared");
  EXPECT_EQ(newest_text(), "hello\nworld\n");
  const std::vector<std::string> lines = lines_of(shown);
  const auto tip =
      std::find(lines.begin(), lines.end(), "tip Finish with a blank line on its own.");
  ASSERT_GE(std::distance(tip, lines.end()), 5) << shown;
  EXPECT_EQ(std::vector<std::string>(tip + 1, tip + 5),
            (std::vector<std::string>{"", "hello", "world", ""}))
      << shown;
  expect_shell_as_before(pane);
}

TEST_F(ShellPrompt, NoLineOfALongPasteRunsInTheShell) {
  std::string paste = "first paragraph\n\n";
  for (int i = 0; paste.size() < 60'000; ++i) paste += fmt::format("echo L{:04} >> LEAK\n", i);
  TmuxPane pane(sb_, relay_.base_url(), 100, 40, "exec bash --norc --noprofile -i");
  start(pane);
  pane.type("f send-text");
  pane.keys("Enter");
  pane.wait_for_text("Finish with a blank");
  // Unbracketed, as a terminal without bracketed paste sends it.
  pane.paste(paste, false);
  const std::string shown = pane.wait_for_text("Text shared");
  EXPECT_TRUE(has(shown, "[warn] Input after the end of the text was discarded")) << shown;
  EXPECT_EQ(newest_text(), "first paragraph\n");
  expect_shell_as_before(pane);
}

TEST_F(ShellPrompt, CtrlZAndFgGiveTheShellItsTerminalAndThePromptItsOwn) {
  TmuxPane pane(sb_, relay_.base_url(), 100, 40, "exec bash --norc --noprofile -i");
  start(pane);
  pane.type("f send-text");
  pane.keys("Enter");
  pane.wait_for_text("Finish with a blank");
  pane.type("line one");
  pane.keys("Enter");
  pane.type("par");
  pane.keys("C-z");
  pane.wait_for_text("Stopped");
  // The shell's terminal while the program is stopped.
  pane.type("stty -g > stty.stopped");
  pane.keys("Enter");
  pane.type("fg");
  pane.keys("Enter");
  std::string shown = pane.wait_for([](const std::string& s) {
    const size_t fg = s.find("$ fg\n");
    return fg != std::string::npos && s.find("line one\npar", fg) != std::string::npos;
  });
  ASSERT_TRUE(has(shown.substr(shown.find("$ fg\n")), "line one\npar")) << shown;
  pane.type("tial");
  pane.keys("Enter");
  // Bracketed paste is on again: the blank line of a paste does not end the note.
  pane.paste("x\n\ny\n");
  pane.keys("Enter");
  shown = pane.wait_for_text("Text shared");
  EXPECT_EQ(newest_text(), "line one\npartial\nx\n\ny\n");
  // Typed once, echoed once.
  EXPECT_TRUE(has(shown.substr(shown.find("$ fg\n")), "line one\npartial\nx\n\ny\n")) << shown;
  EXPECT_EQ(read_file(sb_.home() / "stty.stopped"), read_file(sb_.home() / "stty.before"));
  expect_shell_as_before(pane);
}

}  // namespace
}  // namespace ferrylo::e2e
