// The dashboard under real use, in a tmux pane: pastes, odd glyphs, a relay that fails or never
// answers, openers that hang or fail, and signals from outside.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/harness.h"
#include "e2e/tmux_pane.h"
#include "relay/loopback_relay.h"
#include "relay/slow_server.h"

namespace ferrylo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The time of the last refresh as the footer shows it, or empty.
std::string last_refresh_shown(const std::string& screen) {
  std::smatch time;
  if (!std::regex_search(screen, time, std::regex("last refresh ([0-9:]{8})"))) return "";
  return time[1].str();
}

// The dashboard in a pane, with the terminal modes written before and after and its exit status.
std::string dashboard_script(const std::string& prefix = "") {
  return "stty -g > stty.before; " + prefix +
         FERRYLO_CLI_BINARY " tui; echo \"tui-exit=$?\"; stty -g > stty.after";
}

class TuiRealUseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    sb_.set_env("FERRYLO_API_BASE_URL", relay_.base_url());
  }

  // Waits for the pane's shell to say how the dashboard ended, and for the modes written after.
  std::string wait_for_exit(TmuxPane& pane) {
    const std::string shown = pane.wait_for_text("tui-exit=");
    pane.wait_for([&](const std::string&) { return fs::exists(sb_.home() / "stty.after"); });
    return shown;
  }
  void expect_terminal_restored() {
    EXPECT_EQ(read_file(sb_.home() / "stty.after"), read_file(sb_.home() / "stty.before"));
  }
  // A program on a PATH of the sandbox's own, before the system's.
  void stub(const std::string& name, const std::string& body) {
    const fs::path bin = sb_.home() / "bin";
    fs::create_directories(bin);
    write_file(bin / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  std::string with_stubs() const { return "PATH=" + (sb_.home() / "bin").string() + ":$PATH "; }

  std::string listed_json() {
    const RunResult listed = sb_.run({"list", "--json"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    return listed.out;
  }
  // Notes sent in this order, so the last is on top.
  void send_notes(std::initializer_list<const char*> texts) {
    for (const char* text : texts) ASSERT_EQ(sb_.run({"send-text", text}).status, 0) << text;
  }
  // The dashboard in a pane of `width` columns, on the Stream page in page focus.
  std::unique_ptr<TmuxPane> stream_page(uint16_t width = 100, const std::string& prefix = "") {
    auto pane =
        std::make_unique<TmuxPane>(sb_, relay_.base_url(), width, 30, dashboard_script(prefix));
    EXPECT_TRUE(pane->started());
    pane->wait_for_text("Live session refreshed.");
    pane->keys("2");
    pane->keys("Tab");
    pane->wait_for_text("Page focus");
    return pane;
  }
  // A second device on the relay, so that a change is pushed.
  void pair_phone() {
    const RunResult paired = sb_.run({"pair", "--json"});
    ASSERT_EQ(paired.status, 0) << paired.err;
    std::smatch token;
    ASSERT_TRUE(std::regex_search(paired.out, token, std::regex("\"pair_token\":\"([^\"]+)\"")))
        << paired.out;
    phone_.set_env("FERRYLO_API_BASE_URL", relay_.base_url());
    ASSERT_EQ(phone_.run({"pair", token[1].str(), "--json"}).status, 0);
  }

  test_relay::LoopbackRelay relay_;
  Sandbox sb_;
  Sandbox phone_;
};

TEST_F(TuiRealUseTest, APasteLandsInTheComposerWholeWithItsTabs) {
  TmuxPane pane(sb_, relay_.base_url(), 100, 30, dashboard_script());
  ASSERT_TRUE(pane.started());
  pane.wait_for_text("Live session refreshed.");
  pane.keys("n");
  pane.wait_for_text("0 chars  |  1 lines");

  // 20,000 characters over 200 lines, each line "col\tNNN ..." so Tabs are in it.
  std::string text;
  for (int line = 0; line < 200; ++line) {
    std::string row = "col\t" + std::to_string(1000 + line) + " ";
    row += std::string(100 - row.size() - 1, 'x');
    text += row + "\n";
  }
  ASSERT_EQ(text.size(), 20000u);
  pane.paste(text);
  // Line feeds arrive as carriage returns and go back to line feeds: 20,000 characters.
  std::string shown = pane.wait_for_text("20000 chars  |  200 lines");
  ASSERT_TRUE(has(shown, "20000 chars  |  200 lines")) << shown;
  // The draft box follows the end of the draft.
  EXPECT_TRUE(has(shown, "1199 ")) << shown;
  EXPECT_FALSE(has(shown, "1000 ")) << shown;

  pane.keys("C-s");
  shown = pane.wait_for_text("Saved note locally: 20000 chars, 200 line(s).");
  ASSERT_TRUE(has(shown, "Saved note locally")) << shown;
  EXPECT_TRUE(has(listed_json(), "col\\t1000 xxx")) << "the Tab is stored";

  pane.keys("q");
  EXPECT_TRUE(has(wait_for_exit(pane), "tui-exit=0"));
  expect_terminal_restored();
}

TEST_F(TuiRealUseTest, AnEmojiSequenceNeitherShiftsItsRowNorLeavesStaleCells) {
  // A family emoji: man, ZWJ, woman, ZWJ, girl: one glyph, two columns.
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const fs::path file = sb_.home() / (family + " plan.txt");
  write_file(file, "plan");
  ASSERT_EQ(sb_.run({"send", file.string()}).status, 0);
  ASSERT_EQ(sb_.run({"send-text", "a note below it"}).status, 0);

  TmuxPane pane(sb_, relay_.base_url(), 100, 30, dashboard_script());
  ASSERT_TRUE(pane.started());
  pane.wait_for_text("Live session refreshed.");
  pane.keys("2");
  pane.keys("Tab");
  pane.keys("j");  // the file is the older item: the second row
  std::string shown = pane.wait_for_text("Preview \u2022 active: " + family + " plan.txt");
  // The row keeps its right border where every other row has it: right after the name's
  // padding, the list's border meets the preview's.
  const std::regex row(">> " + family + " plan\\.txt +\u2502\u2502");
  EXPECT_TRUE(std::regex_search(shown, row)) << shown;

  // The confirmation draws over the rows and goes again without leaving anything behind.
  pane.keys("Up");
  const std::string before = pane.wait_for_text(">> Pasted text");
  pane.keys("Down");
  pane.wait_for_text("Preview \u2022 active: " + family);
  pane.keys("d");
  shown = pane.wait_for_text("Delete this item from your Ferrylo cache?");
  EXPECT_TRUE(std::regex_search(shown, std::regex("\u2502" + family + " plan\\.txt +\u2502")))
      << shown;
  pane.keys("Escape");
  pane.wait_for_text("Delete canceled.");
  pane.keys("Up");
  shown = pane.wait_for([&](const std::string& s) {
    return has(s, ">> Pasted text") && !has(s, "Delete canceled.");
  });
  // Every row but the status line is as it was before the overlay.
  // Ages move on meanwhile, so digits are left out of the comparison.
  const std::regex digits("[0-9]");
  std::istringstream was(before), now(shown);
  std::string a, b;
  int line = 0;
  while (std::getline(was, a) && std::getline(now, b)) {
    ++line;
    if (has(a, "Status:")) continue;
    EXPECT_EQ(std::regex_replace(b, digits, "#"), std::regex_replace(a, digits, "#"))
        << "row " << line;
  }
  pane.keys("q");
  wait_for_exit(pane);
}

TEST_F(TuiRealUseTest, AMessageSetAfterALongEditIsSeenBeforeARefreshReplacesIt) {
  // Wide enough for the footer to show the time of the last refresh beside the page's hints.
  TmuxPane pane(sb_, relay_.base_url(), 130, 30, dashboard_script());
  ASSERT_TRUE(pane.started());
  pane.wait_for_text("Live session refreshed.");
  pane.keys("2");
  pane.keys("Tab");
  pane.keys("/");
  pane.wait_for_text("Type to filter the stream.");
  // Longer than the refresh interval: a refresh is due the moment the edit ends.
  std::this_thread::sleep_for(3500ms);
  const std::string before = last_refresh_shown(pane.screen());
  ASSERT_FALSE(before.empty());
  pane.keys("Escape");
  // The refresh that was due has run, and the message is still there.
  const std::string shown = pane.wait_for([&](const std::string& s) {
    const std::string time = last_refresh_shown(s);
    return !time.empty() && time != before;
  });
  EXPECT_NE(last_refresh_shown(shown), before) << shown;
  EXPECT_TRUE(has(shown, "Filter edit canceled.")) << shown;
  pane.keys("q");
  wait_for_exit(pane);
}

TEST_F(TuiRealUseTest, QAndCtrlCEndTheDashboardWhileTheRelayNeverAnswers) {
  for (const std::string quit : {"q", "C-c"}) {
    SCOPED_TRACE(quit);
    test_relay::SlowServer silent(test_relay::SlowMode::NoAnswer);
    fs::remove(sb_.home() / "stty.after");
    TmuxPane pane(sb_, silent.base_url(), 100, 30, dashboard_script());
    ASSERT_TRUE(pane.started());
    // The start gives up on the relay; the next refresh waits for it with the keys still read.
    std::string shown = pane.wait_for_text("Refreshing: waiting for the relay...");
    ASSERT_TRUE(has(shown, "offline remote")) << shown;
    const auto pressed = std::chrono::steady_clock::now();
    pane.keys(quit);
    shown = wait_for_exit(pane);
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 10s) << "not held up by the relay";
    EXPECT_TRUE(has(shown, "tui-exit=0")) << shown;
    expect_terminal_restored();
  }
}

TEST_F(TuiRealUseTest, KeysTypedWhileTheRelayIsSlowActOnlyInTheModeTheyWereTypedIn) {
  pair_phone();
  relay_.add_fault(test_relay::FaultRule::delayed("POST", "/v1/relay/push", 2s));
  relay_.add_fault(test_relay::FaultRule::delayed("GET", "/v1/relay/pull", 2s));
  TmuxPane pane(sb_, relay_.base_url(), 130, 30, dashboard_script());
  ASSERT_TRUE(pane.started());
  pane.wait_for_text("Live session refreshed.");
  pane.keys("n");
  pane.wait_for_text("\u256d Compose text note \u2500");
  // The registrations of the send's push and of the refresh after it are slow too (no automatic
  // refresh runs while the composer is open).
  relay_.clear_requests();
  relay_.add_fault(test_relay::FaultRule::delayed("POST", "/v1/pair/register", 2s).times(2));
  pane.type("note");
  pane.keys("C-s");
  pane.wait_for_text("Sharing the note with the relay...");
  // Typed for the composer while the send waits: no palette key once the composer is gone,
  // but the start of a next note, kept in a new draft.
  pane.type("an");
  // The push is over and the refresh waits: the composer is still on screen, and keys are still
  // text (on the page q would quit and d y delete).
  std::string shown = pane.wait_for(
      [&](const std::string&) { return relay_.requests("POST", "/v1/pair/register").size() == 2; });
  EXPECT_TRUE(has(shown, "Compose text note")) << shown;
  pane.type("dyq");
  // A key that edits no draft is left alone, and said to be.
  pane.keys("Up");
  shown = pane.wait_for_text("What you typed meanwhile is in a new draft");
  EXPECT_TRUE(has(shown, "in a new draft; 1 key more was left alone.")) << shown;
  ASSERT_TRUE(has(shown, "Shared note into the stream: 4 chars, 1 line(s).")) << shown;
  // After a success, what the keys did comes first: it explains the draft on screen.
  EXPECT_LT(shown.find("What you typed meanwhile"), shown.find("Shared note into the stream"))
      << shown;
  EXPECT_TRUE(has(shown, "5 chars  |  1 lines")) << shown;
  EXPECT_FALSE(has(shown, "Action palette")) << shown;
  EXPECT_TRUE(has(shown, "1 local")) << shown;
  pane.keys("Escape");
  pane.wait_for_text("Text composer canceled.");

  // A page switch while a pull waits acts at once.
  pane.keys("p");
  pane.wait_for_text("Pulling from relay...");
  pane.keys("2");
  shown = pane.wait_for_text("\u256d Stream \u2500");
  EXPECT_TRUE(has(shown, "Pulling from relay...")) << shown;
  shown = pane.wait_for_text("Pulled 0 new item(s)");
  EXPECT_TRUE(has(shown, ">> Pasted text")) << shown;
  EXPECT_TRUE(has(shown, "\u256d Stream \u2500")) << shown;
  pane.keys("q");
  EXPECT_TRUE(has(wait_for_exit(pane), "tui-exit=0"));
  expect_terminal_restored();
}

TEST_F(TuiRealUseTest, ARefusedRelayIsAnErrorInTheStatusLineAndTheDashboardGoesOn) {
  sb_.set_env("FERRYLO_API_BASE_URL", "http://127.0.0.1:9");
  TmuxPane pane(sb_, "http://127.0.0.1:9", 100, 30, dashboard_script());
  ASSERT_TRUE(pane.started());
  pane.wait_for_text("Live session refreshed.");
  pane.keys("p");
  std::string shown = pane.wait_for_text("Pull failed: request failed");
  ASSERT_TRUE(has(shown, "Pull failed: request failed")) << shown;

  pane.keys("n");
  pane.wait_for_text("Compose text note");
  pane.type("kept");
  pane.keys("C-s");
  shown = pane.wait_for_text("Saved the note locally, but sharing it failed: request failed");
  ASSERT_TRUE(has(shown, "sharing it failed")) << shown;
  EXPECT_TRUE(has(shown, "1 local")) << shown;
  EXPECT_TRUE(has(listed_json(), "\"text_content\":\"kept\""));

  pane.keys("q");
  EXPECT_TRUE(has(wait_for_exit(pane), "tui-exit=0"));
  expect_terminal_restored();
}

TEST_F(TuiRealUseTest, OpenersThatHangOrFailNeitherBlockNorEndTheDashboard) {
  ASSERT_EQ(sb_.run({"send-text", "open me"}).status, 0);
  stub("xdg-open", "sleep 60");
  {
    TmuxPane pane(sb_, relay_.base_url(), 100, 30, dashboard_script(with_stubs()));
    ASSERT_TRUE(pane.started());
    pane.wait_for_text("Live session refreshed.");
    pane.keys("2");
    pane.keys("Tab");
    pane.keys("o");
    pane.wait_for_text("Opened the selected item with the desktop default app.");
    const auto pressed = std::chrono::steady_clock::now();
    pane.keys("4");
    pane.wait_for_text("\u256d Keymap and notes \u2500");
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 10s) << "keys answered while it runs";
    pane.keys("q");
    EXPECT_TRUE(has(wait_for_exit(pane), "tui-exit=0"));
  }

  fs::remove(sb_.home() / "stty.after");
  stub("xdg-open", "exit 3");
  // A browser that cannot be started at all is an Error too.
  TmuxPane pane(sb_, relay_.base_url(), 100, 30,
                dashboard_script(with_stubs() + "BROWSER=/nonexistent/browser "));
  ASSERT_TRUE(pane.started());
  pane.wait_for_text("Live session refreshed.");
  pane.keys("2");
  pane.keys("Tab");
  pane.keys("o");
  pane.wait_for_text("Opened the selected item with the desktop default app.");
  std::this_thread::sleep_for(500ms);  // the opener has failed by now
  pane.keys("Escape");
  pane.keys("o");
  std::string shown = pane.wait_for_text("Could not open the pair page");
  EXPECT_TRUE(has(shown, "Could not open the pair page: failed to open the browser pair page"))
      << shown;
  pane.keys("q");
  shown = wait_for_exit(pane);
  EXPECT_TRUE(has(shown, "tui-exit=0")) << shown;
  expect_terminal_restored();
}

// Each stored note's text with its intent, as `list --json` gives them.
std::map<std::string, std::string> intents_by_text(const std::string& listed) {
  std::map<std::string, std::string> out;
  const std::regex item("\"intent_state\":\"(\\w+)\".*?\"extracted_text_preview\":\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(listed.begin(), listed.end(), item);
       it != std::sregex_iterator(); ++it) {
    out[(*it)[2].str()] = (*it)[1].str();
  }
  return out;
}

TEST_F(TuiRealUseTest, NoByteOfAPasteRunsAsAKeyHoweverSlowlyItArrives) {
  send_notes({"older", "newer"});
  // Plain English full of the page's keys: d asks to delete, y confirms, x marks, a and : open
  // the palette, q quits.
  std::string prose;
  while (prose.size() < 3540) {
    prose += "Please copy this exactly as typed: data, years, extra marks, a quiet day.\n";
  }
  prose.resize(3540);
  const struct Case {
    const char* name;
    size_t piece;
    std::chrono::milliseconds gap;
  } cases[] = {
      {"split by a 300 ms gap", prose.size() / 2 + 1, 300ms},
      {"through a link of 1 KB per 60 ms", 1024, 60ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(sb_.home() / "stty.after");
    const auto shown_pane = stream_page();
    TmuxPane& pane = *shown_pane;
    pane.paste_in_pieces(prose, c.piece, c.gap);
    std::string shown = pane.wait_for_text("Paste left alone");
    EXPECT_TRUE(has(shown, "Paste left alone: only the note composer (n)")) << shown;
    // A key typed after the paste acts after all of it: once it has, every byte of the paste has
    // been read. It moves to the older note, unless the paste ran as keys and left it elsewhere.
    pane.keys("j");
    shown = pane.wait_for([](const std::string& s) {
      return (has(s, "older") && !has(s, "newer")) || has(s, "Confirm delete") ||
             has(s, "Action palette") || has(s, "tui-exit=");
    });
    EXPECT_TRUE(has(shown, "older") && !has(shown, "newer")) << shown;
    // Still where it was: no key of the paste moved the page, the focus or an overlay.
    EXPECT_TRUE(has(shown, "\u256d Stream \u2022 active") && has(shown, "Page focus  Left/Esc"))
        << shown;
    EXPECT_FALSE(has(shown, "Confirm delete")) << shown;
    EXPECT_FALSE(has(shown, "Action palette")) << shown;
    const auto intents = intents_by_text(listed_json());
    EXPECT_EQ(intents,
              (std::map<std::string, std::string>{{"newer", "captured"}, {"older", "captured"}}));
    pane.keys("q");
    EXPECT_TRUE(has(wait_for_exit(pane), "tui-exit=0"));
    expect_terminal_restored();
  }
}

TEST_F(TuiRealUseTest, AListIsMarkedTopToBottomAndACopyWithoutAClipboardProgramIsAnError) {
  for (const char* text : {"four", "three", "two", "one"}) {
    ASSERT_EQ(sb_.run({"send-text", text}).status, 0);
  }
  // As over SSH: no clipboard program on the PATH.
  fs::create_directories(sb_.home() / "empty-bin");
  TmuxPane pane(sb_, relay_.base_url(), 100, 30,
                dashboard_script("PATH=" + (sb_.home() / "empty-bin").string() + " "));
  ASSERT_TRUE(pane.started());
  pane.wait_for_text("Live session refreshed.");
  pane.keys("2");
  pane.keys("Tab");
  for (int i = 0; i < 3; ++i) {
    pane.keys("j");
    pane.keys("x");
  }
  pane.wait_for(
      [&](const std::string&) { return intents_by_text(listed_json())["four"] == "completed"; });
  EXPECT_EQ(intents_by_text(listed_json()),
            (std::map<std::string, std::string>{{"one", "captured"},
                                                {"two", "completed"},
                                                {"three", "completed"},
                                                {"four", "completed"}}));

  pane.keys("y");
  std::string shown = pane.wait_for_text("no clipboard program found");
  EXPECT_TRUE(has(shown, "Could not place the text on the clipboard: no clipboard program found"))
      << shown;
  pane.keys("j");
  pane.keys("q");
  shown = wait_for_exit(pane);
  EXPECT_TRUE(has(shown, "tui-exit=0")) << shown;
  expect_terminal_restored();
}

TEST_F(TuiRealUseTest, NavigationAndResizesDoNotWaitForASlowRelay) {
  send_notes({"older", "newer"});
  TmuxPane pane(sb_, relay_.base_url(), 100, 30, dashboard_script());
  ASSERT_TRUE(pane.started());
  pane.wait_for_text("Live session refreshed.");
  relay_.add_fault(test_relay::FaultRule::delayed("POST", "/v1/pair/register", 3s).times(100));
  pane.wait_for_text("Refreshing: waiting for the relay...");

  // Each key's effect, seen on a screen that did not show it before the key.
  const auto acted_within = [&](const std::string& key, const std::string& text,
                                const std::string& gone = "") {
    const auto pressed = std::chrono::steady_clock::now();
    pane.keys(key);
    const std::string shown = pane.wait_for(
        [&](const std::string& s) { return has(s, text) && (gone.empty() || !has(s, gone)); });
    EXPECT_TRUE(has(shown, text)) << key << ": " << shown;
    return std::chrono::steady_clock::now() - pressed;
  };
  EXPECT_LT(acted_within("2", "\u256d Stream \u2500"), 1s);
  EXPECT_LT(acted_within("Tab", "Page focus"), 1s);
  // Both notes are named "Pasted text": the preview's text tells which one is selected.
  ASSERT_TRUE(has(pane.screen(), "newer"));
  EXPECT_LT(acted_within("j", "older", "newer"), 1s);
  pane.wait_for_text("Refreshing: waiting for the relay...");
  EXPECT_LT(acted_within("k", "newer", "older"), 1s);

  // A resize during a wait gets a whole frame of the new size at once.
  pane.wait_for_text("Refreshing: waiting for the relay...");
  const auto resized = std::chrono::steady_clock::now();
  pane.resize(120, 34);
  const std::string shown = pane.wait_for([](const std::string& s) {
    std::istringstream lines(s);
    std::string line;
    while (std::getline(lines, line)) {
      if (has(line, "\u256d Controls")) return line.ends_with("\u256e") && line.size() > 300;
    }
    return false;
  });
  EXPECT_LT(std::chrono::steady_clock::now() - resized, 1s) << shown;

  pane.keys("q");
  EXPECT_TRUE(has(wait_for_exit(pane), "tui-exit=0"));
  expect_terminal_restored();
}

TEST_F(TuiRealUseTest, KeysTypedDuringASlowRefreshActWhereTheKeysBeforeThemLed) {
  send_notes({"older", "newer"});
  const auto shown_pane = stream_page();
  TmuxPane& pane = *shown_pane;
  // A relay over a poor link: every refresh waits 4 s for its registration.
  relay_.set_route_delay("POST", "/v1/pair/register", 4s);
  const auto type_during_a_refresh = [&](const std::vector<std::string>& keys) {
    pane.wait_for_text("Refreshing: waiting for the relay...");
    for (const std::string& k : keys) pane.type(k);
    const std::string shown = pane.screen();
    // Typed while the refresh still waits: the keys wait for it too.
    EXPECT_TRUE(has(shown, "Refreshing: waiting for the relay...")) << shown;
  };

  // q typed into a note is text: the note is written, and the dashboard goes on.
  type_during_a_refresh({"n", "a quick note"});
  std::string shown = pane.wait_for_text("12 chars  |  1 lines");
  EXPECT_TRUE(has(shown, "a quick note")) << shown;
  pane.keys("Escape");
  pane.wait_for_text("Text composer canceled.");
  // So it is in the filter.
  type_during_a_refresh({"/", "quiet"});
  shown = pane.wait_for_text("Stream (0)");
  EXPECT_TRUE(has(shown, "Filter mode: type to narrow the stream")) << shown;
  pane.keys("Escape");
  pane.wait_for_text("Filter edit canceled.");
  // A mark, then q: the item is marked before the dashboard ends.
  type_during_a_refresh({"x", "q"});
  EXPECT_TRUE(has(wait_for_exit(pane), "tui-exit=0"));
  EXPECT_EQ(intents_by_text(listed_json()),
            (std::map<std::string, std::string>{{"newer", "completed"}, {"older", "captured"}}));
  expect_terminal_restored();
}

TEST_F(TuiRealUseTest, APasteThatStallsIsStillAPasteAndEscTwiceEndsOneThatNeverEnds) {
  send_notes({"older", "newer"});
  const auto shown_pane = stream_page();
  TmuxPane& pane = *shown_pane;
  // As over a link that roams: the paste stops for longer than it may before it is said, and
  // its rest, full of the page's keys (x marks, d asks to delete, y confirms), comes later.
  pane.send_bytes("\x1b[200~first half ");
  std::string shown = pane.wait_for_text("A paste is still open");
  EXPECT_TRUE(has(shown, "Press Esc twice to end it.")) << shown;
  pane.send_bytes("xdy second half\x1b[201~");
  shown = pane.wait_for_text("Paste left alone");
  EXPECT_FALSE(has(shown, "Confirm delete")) << shown;
  EXPECT_FALSE(has(shown, "Compose text note")) << shown;
  EXPECT_EQ(intents_by_text(listed_json()),
            (std::map<std::string, std::string>{{"newer", "captured"}, {"older", "captured"}}));

  // Into the composer the stalled paste goes whole, its Tabs and line breaks too.
  pane.keys("n");
  pane.wait_for_text("0 chars  |  1 lines");
  pane.send_bytes("\x1b[200~col\tone ");
  pane.wait_for_text("A paste is still open");
  pane.send_bytes("and\ttwo\rthree\x1b[201~");
  shown = pane.wait_for_text("21 chars  |  2 lines");
  EXPECT_FALSE(has(shown, "A paste is still open")) << shown;
  pane.keys("C-s");
  pane.wait_for_text("Saved note locally: 21 chars, 2 line(s).");
  EXPECT_TRUE(has(listed_json(), "col\\tone and\\ttwo\\nthree"));

  // A terminal that never sends the end mark: what is typed goes on into the paste until Esc
  // twice ends it, and the keys after that are keys again.
  pane.keys("n");
  pane.wait_for_text("0 chars  |  1 lines");
  pane.send_bytes("\x1b[200~never ends");
  pane.wait_for_text("A paste is still open");
  pane.type("q");
  pane.keys("Escape");
  pane.keys("Escape");
  shown = pane.wait_for_text("11 chars  |  1 lines");
  EXPECT_TRUE(has(shown, "Compose a note. Ctrl+S sends it. Esc cancels.")) << shown;
  pane.keys("Escape");
  pane.wait_for_text("Text composer canceled.");
  pane.keys("q");
  EXPECT_TRUE(has(wait_for_exit(pane), "tui-exit=0"));
  expect_terminal_restored();
}

TEST_F(TuiRealUseTest, AStartMarkCutByASlowLinkWaitsForItsRest) {
  // A pair page that cannot be opened says so: o run as a key would show it.
  stub("xdg-open", "exit 3");
  TmuxPane pane(sb_, relay_.base_url(), 100, 30,
                dashboard_script(with_stubs() + "BROWSER=/nonexistent/browser "));
  ASSERT_TRUE(pane.started());
  for (const std::string cut : {"\x1b[", "\x1b"}) {
    SCOPED_TRACE(cut.size());
    pane.keys("1");
    pane.wait_for_text("Live session refreshed.");
    pane.send_bytes(cut);
    std::this_thread::sleep_for(300ms);  // the link's stall, far longer than an escape wait
    pane.send_bytes(std::string("\x1b[200~open the door").substr(cut.size()) + "\x1b[201~");
    const std::string shown = pane.wait_for_text("Paste left alone");
    EXPECT_FALSE(has(shown, "pair page")) << shown;
    EXPECT_FALSE(has(shown, "Compose text note")) << shown;
  }
  pane.keys("q");
  EXPECT_TRUE(has(wait_for_exit(pane), "tui-exit=0"));
}

TEST_F(TuiRealUseTest, AnEscCutFromItsPasteLosesNoDraftAndAltBracketAloneOpensNoPaste) {
  TmuxPane pane(sb_, relay_.base_url(), 100, 30, dashboard_script());
  ASSERT_TRUE(pane.started());
  pane.wait_for_text("Live session refreshed.");
  pane.keys("n");
  pane.wait_for_text("0 chars  |  1 lines");
  pane.type("my draft");
  pane.wait_for_text("8 chars  |  1 lines");
  // A link that cuts a paste's start mark right after its ESC and then stalls: by the time the
  // rest comes the ESC has acted as the Esc key. The rest is full of keys (q quits, o opens the
  // pair page) and must put the draft back with the paste in it.
  pane.send_bytes("\x1b");
  pane.wait_for_text("Text composer canceled.");
  std::this_thread::sleep_for(2500ms);  // the link's stall, longer than any wait of the reader
  pane.send_bytes("[200~ and q, o, d\x1b[201~");
  std::string shown = pane.wait_for_text("20 chars  |  1 lines");
  ASSERT_TRUE(has(shown, "my draft and q, o, d")) << shown;
  EXPECT_TRUE(has(shown, "Compose a note. Ctrl+S sends it. Esc cancels.")) << shown;
  pane.keys("C-s");
  pane.wait_for_text("Saved note locally: 20 chars, 1 line(s).");
  EXPECT_TRUE(has(listed_json(), "my draft and q, o, d"));

  // Alt+[ typed alone is Alt+[ (here its "[" is typed), and the keys after it are keys.
  pane.keys("n");
  pane.wait_for_text("0 chars  |  1 lines");
  pane.send_bytes("\x1b[");
  shown = pane.wait_for_text("1 chars  |  1 lines");
  ASSERT_TRUE(has(shown, "1 chars  |  1 lines")) << shown;
  pane.type("q");
  shown = pane.wait_for_text("2 chars  |  1 lines");
  EXPECT_TRUE(has(shown, "[q")) << shown;
  pane.keys("Escape");
  pane.wait_for_text("Text composer canceled.");
  pane.keys("q");
  EXPECT_TRUE(has(wait_for_exit(pane), "tui-exit=0"));
  expect_terminal_restored();
}

TEST_F(TuiRealUseTest, AJumpAfterAMarkCountsRowsAgain) {
  send_notes({"note-apple", "note-banana", "note-cherry", "note-damson", "note-elder", "note-fig"});
  const auto shown_pane = stream_page();
  TmuxPane& pane = *shown_pane;
  pane.keys("j");
  pane.keys("j");
  pane.wait_for_text("note-damson");  // the third row, in the preview
  pane.keys("x");
  pane.wait_for_text("Marked Pasted text as done locally.");
  // The marked item is on top now; g goes there, and j to the row below it, not to the one
  // that was below it before the mark.
  pane.keys("g");
  pane.keys("j");
  const std::string shown = pane.wait_for_text("note-fig");
  EXPECT_FALSE(has(shown, "note-cherry")) << shown;
  pane.keys("q");
  EXPECT_TRUE(has(wait_for_exit(pane), "tui-exit=0"));
}

TEST_F(TuiRealUseTest, ALongNameLeavesTheOutcomeOfAMarkInView) {
  pair_phone();
  std::string name;
  for (int i = 0; i < 20; ++i) name += "\u9577\u3044\u540d\u524d";  // 80 wide characters
  write_file(sb_.home() / (name + ".pdf"), "%PDF-1.7");
  ASSERT_EQ(sb_.run({"send", (sb_.home() / (name + ".pdf")).string()}).status, 0);
  relay_.add_fault(test_relay::FaultRule::respond("POST", "/v1/relay/push", 503).times(100));
  for (const uint16_t width : {80, 120, 200}) {
    SCOPED_TRACE(width);
    fs::remove(sb_.home() / "stty.after");
    const auto shown_pane = stream_page(width);
    TmuxPane& pane = *shown_pane;
    pane.keys("x");
    const std::string shown = pane.wait_for_text("syncing failed");
    std::smatch status;
    ASSERT_TRUE(std::regex_search(shown, status, std::regex("Status: (.*)\u2502")));
    const std::string line = status[1].str();
    // The name keeps its start and its extension; what happened, and why, follows it.
    EXPECT_TRUE(std::regex_search(line, std::regex("^Marked \u9577\u3044\\S*\u2026\\S*\\.pdf as "
                                                   "done locally, but syncing failed: \\S")))
        << line;
    // A line cut at the edge says so.
    EXPECT_TRUE(line.ends_with(" ") || line.ends_with("\u2026")) << line;
    pane.keys("q");
    EXPECT_TRUE(has(wait_for_exit(pane), "tui-exit=0"));
  }
}

TEST_F(TuiRealUseTest, SigquitRestoresTheTerminal) {
  TmuxPane pane(sb_, relay_.base_url(), 100, 30,
                // In the foreground (a background job would ignore SIGQUIT), its pid written by
                // the shell it replaces.
                "stty -g > stty.before; sh -c 'echo $$ > tui.pid; exec " FERRYLO_CLI_BINARY
                " tui'; echo \"tui-exit=$?\"; stty -g > stty.after");
  ASSERT_TRUE(pane.started());
  pane.wait_for_text("Live session refreshed.");
  const int pid = std::stoi(read_file(sb_.home() / "tui.pid"));
  ASSERT_EQ(kill(pid, SIGQUIT), 0);
  const std::string shown = wait_for_exit(pane);
  EXPECT_TRUE(has(shown, "tui-exit=131")) << shown;
  EXPECT_FALSE(has(shown, "Controls")) << "back on the main screen: " << shown;
  expect_terminal_restored();
}

}  // namespace
}  // namespace ferrylo::e2e
