// `pair` through the real binary: its prompt under a pseudo-terminal and the pair page, opened by
// a stub opener found on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "relay/loopback_relay.h"

namespace ferrylo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each search resumes one character after the last match, so overlapping matches count too: "aa"
// in "aaa" gives 2.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The relay, the private HOME and the stub opener are made anew for each test, so tokens and
// records carry over only between the runs inside one test.
class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_.set_env("FERRYLO_API_BASE_URL", relay_.base_url());
    bin_ = sb_.home() / "bin";
    fs::create_directories(bin_);
    // Needs `bin_` set and its folder created, since the script is written there.
    set_opener_exit(0);
    // The stub's folder comes first, so its xdg-open hides an installed one; the rest of PATH
    // stays because the script itself calls mv.
    sb_.set_env("PATH", bin_.string() + ":" + std::getenv("PATH"));
    // A BROWSER inherited from the environment of the test run would be started in place of the
    // stub.
    sb_.set_env("BROWSER", std::nullopt);
  }

  // The stub opener records its arguments, one a line.
  void set_opener_exit(int code) {
    const fs::path opener = bin_ / "xdg-open";
    // The record is written under a temporary name and then renamed, so a test that sees "opened"
    // reads it whole, never half written.
    write_file(opener,
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/opened.tmp\"\n"
               "mv \"$HOME/opened.tmp\" \"$HOME/opened\"\nexit " +
                   std::to_string(code) + "\n");
    ::chmod(opener.c_str(), 0755);
  }
  // The opener runs on its own: when `expected`, its record is awaited for a while.
  std::string opened(bool expected = false) const {
    // Polls up to 100 times, 20 ms apart, so about two seconds; with `expected` false it looks
    // once. No record gives an empty string. The error code keeps `exists` from throwing.
    std::error_code ec;
    for (int i = 0; expected && i < 100 && !fs::exists(sb_.home() / "opened", ec); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fs::exists(sb_.home() / "opened", ec) ? read_file(sb_.home() / "opened") : "";
  }

  json pair_json() const {
    const auto ran = sb_.run({"pair", "--json"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    return json::parse(ran.out);
  }

  test_relay::LoopbackRelay relay_;
  Sandbox sb_;
  fs::path bin_;
};

// The cases share one store and run in order: the two mistyped lines expect NEW-TOKEN-1 because
// the case before them stored it.
TEST_F(PairTest, ThePromptActsOnceOnItsOneLine) {
  // Without colour "[ok]" is followed directly by its text, so the expected strings match as plain
  // text.
  sb_.set_env("NO_COLOR", "1");
  const std::string first = pair_json()["pair_token"];
  struct Case {
    const char* name;
    std::string typed;
    std::string shown;                 // must appear after the prompt
    std::optional<std::string> token;  // the token afterwards; none: a fresh one
    bool opens = false;
    int status = 0;
  } cases[] = {
      {"empty line", "\n", "", first},
      {"end of input", "\x04", "", first},
      {"open in capitals", "/OPEN\n", "[ok] opened the browser pair page.", first, true},
      {"a new token", "  NEW-TOKEN-1 \n", "[ok] Pair token updated", "NEW-TOKEN-1"},
      {"a mistyped command word", "/rest\n",
       "Ferrylo CLI error: unknown prompt command '/rest': type /open or /reset; the stored token "
       "was not changed.",
       "NEW-TOKEN-1", false, 1},
      {"a mistyped option", "-h\n", "Ferrylo CLI error: Pair token must not begin with '-'",
       "NEW-TOKEN-1", false, 1},
      {"reset", "/reset\n", "[ok] Fresh pair token ready", std::nullopt},
  };
  std::string before = first;
  for (const Case& c : cases) {
    // A record left by an earlier case would pass for one of this case.
    fs::remove(sb_.home() / "opened");
    const auto ran = sb_.run_pty({"pair"}, c.typed);
    EXPECT_EQ(ran.status, c.status) << c.name << "\n" << ran.out;
    const size_t prompt = ran.out.find("pair> ");
    ASSERT_NE(prompt, std::string::npos) << c.name << "\n" << ran.out;
    EXPECT_EQ(count_of(ran.out, "pair> "), 1u) << c.name << ": the prompt is not a loop";
    const std::string after = ran.out.substr(prompt);
    if (!std::string(c.shown).empty()) {
      EXPECT_NE(after.find(c.shown), std::string::npos) << c.name << "\n" << after;
    } else {
      // An empty `shown` means that the line changed nothing, so no success message may follow the
      // prompt.
      EXPECT_EQ(after.find("[ok]"), std::string::npos) << c.name << "\n" << after;
    }
    const std::string now = pair_json()["pair_token"];
    if (c.token) {
      EXPECT_EQ(now, *c.token) << c.name;
    } else {
      EXPECT_NE(now, before) << c.name;
      EXPECT_TRUE(now.starts_with("HX-")) << now;
      // Two rows only after the prompt: no Device ID row in the block.
      EXPECT_EQ(after.find("Device ID:", after.find("Fresh pair token ready")),
                after.find("Device ID:", after.find(" Session ")))
          << c.name;
    }
    EXPECT_EQ(opened(c.opens).empty(), !c.opens) << c.name;
    if (c.opens) {
      // The wait is already over here. The stub writes one line for each argument, so equality
      // also shows that the opener got the URL as its single argument.
      EXPECT_EQ(opened(), pair_json()["pair_url"].get<std::string>() + "\n");
    }
    // Reset is thus compared with NEW-TOKEN-1, the token just before it, not with `first`.
    before = now;
  }
}

TEST_F(PairTest, OpenShowsTheScreenWithoutAPrompt) {
  const auto ran = sb_.run_pty({"pair", "--open"});
  EXPECT_EQ(ran.status, 0) << ran.out;
  // NO_COLOR is not set by this test, so the colour codes are expected; the terminal turns the
  // newline into "\r\n".
  EXPECT_TRUE(
      ran.out.starts_with("\x1b[1;32m[ok]\x1b[0m opened your pair page in the browser.\r\n"))
      << ran.out;
  EXPECT_EQ(ran.out.find("pair> "), std::string::npos);
  EXPECT_EQ(opened(true), pair_json()["pair_url"].get<std::string>() + "\n");
}

TEST_F(PairTest, AnOpenerThatCannotStartEndsTheCommandBeforeAnyOutput) {
  sb_.set_env("BROWSER", "/nonexistent/browser");
  const auto ran = sb_.run({"pair", "--open"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err,
            "Ferrylo CLI error: failed to open the browser pair page: could not start "
            "/nonexistent/browser: No such file or directory\n");
}

TEST_F(PairTest, JsonModeOnATerminalPrintsOnlyTheLine) {
  const auto ran = sb_.run_pty({"pair", "--open", "--json"});
  EXPECT_EQ(ran.status, 0);
  // Parsing the whole output fails if a prompt or message surrounds the JSON; the line ending is
  // only whitespace to the parser.
  const json result = json::parse(ran.out);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(opened(), "");
}

// The browser holds only its standard streams: neither libcurl's sockets nor the relay
// connection kept alive for the next request.
TEST(PairOpenDescriptors, TheBrowserHoldsOnlyItsStandardStreams) {
  test_relay::RelayOptions options;
  // The relay leaves its connection open after answering, so a socket passed on to the browser
  // would show up in the listing.
  options.keep_alive = true;
  test_relay::LoopbackRelay relay(options);
  Sandbox sb;
  sb.set_env("FERRYLO_API_BASE_URL", relay.base_url());
  const fs::path browser = sb.home() / "browser";
  // ls inherits its descriptors from the script, which got them from the command, so its own
  // /proc/self/fd shows what was passed on. Only descriptor 1 is redirected here.
  write_file(browser,
             "#!/bin/sh\nls -l /proc/self/fd > \"$HOME/fds.tmp\"\n"
             "mv \"$HOME/fds.tmp\" \"$HOME/fds\"\n");
  ::chmod(browser.c_str(), 0755);
  sb.set_env("BROWSER", browser.string());
  const auto ran = sb.run({"pair", "--open"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  std::error_code ec;
  for (int i = 0; i < 250 && !fs::exists(sb.home() / "fds", ec); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Lines "... N -> target"; ls's own listing of the folder is the one other.
  std::istringstream lines(read_file(sb.home() / "fds"));
  std::vector<std::string> held;
  for (std::string line; std::getline(lines, line);) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos || line.substr(arrow + 4).starts_with("/proc/")) continue;
    // `arrow` is the space before "->", so the search back from the character before it finds the
    // space ahead of the number: "... 03:04 0 -> /dev/null" gives "0 -> /dev/null".
    held.push_back(line.substr(line.rfind(' ', arrow - 1) + 1));
  }
  // ls sorts by name, hence the fixed order, and it read the link of descriptor 1 before the
  // rename, hence "fds.tmp". One more inherited descriptor would add an entry and fail the
  // comparison.
  EXPECT_EQ(held,
            (std::vector<std::string>{"0 -> /dev/null", "1 -> " + (sb.home() / "fds.tmp").string(),
                                      "2 -> /dev/null"}));
}

}  // namespace
}  // namespace ferrylo::e2e
