// The prompts of send-text, send-bundle and pair in a real terminal: what is pasted stays in the
// program, and the shell finds the terminal as it was.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ferrylo::e2e
