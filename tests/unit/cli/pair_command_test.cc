// The pair command's JSON result, its screen and the opening of the pair page. The prompt runs
// under a pseudo-terminal in the end-to-end tests.
#include "cli/pair_command.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <climits>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/pair_url.h"
#include "console/qr.h"
#include "relay/loopback_relay.h"
#include "storage/pairing.h"
#include "unit/console/capture_stdout.h"
#include "unit/platform/started_programs.h"
#include "unit/relay/relay_test_support.h"
#include "unit/storage/store_fixture.h"

namespace ferrylo::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_relay::LoopbackRelay;

TEST(PairUrl, EncodesTheTokenLikeAnyQueryValue) {
  EXPECT_EQ(pair_url("HX-AB12-CD34-EF56"), std::string(PAIR_PAGE_URL) + "?token=HX-AB12-CD34-EF56");
  // A blank becomes %20 and not '+', and an escaped '&' cannot begin a second parameter.
  EXPECT_EQ(pair_url("a b&c"), std::string(PAIR_PAGE_URL) + "?token=a%20b%26c");
}

// A field row as printed without colour: "label:" padded to 18, a space, the value.
std::string row(const std::string& label, const std::string& value) {
  std::string text = label + ":";
  // The max keeps a label of over 18 characters whole, where resize would cut it. "Pair token:"
  // has 11 characters and gets 7 blanks, so its value starts after 19.
  text.resize(std::max<size_t>(text.size(), 18), ' ');
  return text + " " + value + "\n";
}

// Runs the command against a relay on the loopback interface and a store of its own. The command
// and the test share the store, so a test can read back what was saved. The context starts in JSON
// mode, and tests of the screen turn that off.
class PairCommandTest : public storage::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = open();
    ASSERT_TRUE(store_);
    context_ = relay::testing::test_context(relay_.base_url());
    context_.storage = store_;
  }

  // Reads the database anew on each call, so it shows what the last run stored. The first call may
  // create the record.
  storage::PairingRecord record() { return *storage::load_or_create_pairing(*store_->db); }

  // Runs the command and gives what it printed.
  std::string run(const std::optional<std::string>& token, bool reset, bool open = false) {
    ferrylo::testing::StdoutCapture out;
    // The command has to succeed here; tests of refused tokens call run_pair themselves.
    const Status status = run_pair(context_, token, reset, open);
    EXPECT_TRUE(status) << status.error().text();
    return out.finish();
  }

  // nlohmann::json keeps object keys sorted, so the expected lists must be alphabetical. This
  // tells which keys are there, not the order they were printed in.
  static std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
  }

  LoopbackRelay relay_;
  // A placeholder until SetUp, which replaces it with a context for the running relay's address.
  CliContext context_ = relay::testing::test_context("");
  std::shared_ptr<storage::Storage> store_;
};

TEST_F(PairCommandTest, JsonResultOfEachWay) {
  const std::vector<std::string> plain_keys{"device_id", "ok",     "pair_token",
                                            "pair_url",  "remote", "transport_mode"};
  // Read before the first run, to show that a plain run keeps the token.
  const std::string first_token = record().pairing_token;

  // The JSON line alone, even with --open: no browser, no screen, no prompt.
  const json plain = json::parse(run(std::nullopt, false, true));
  EXPECT_EQ(keys_of(plain), plain_keys);
  EXPECT_EQ(plain["pair_token"], first_token);
  EXPECT_EQ(plain["pair_url"], pair_url(first_token));
  EXPECT_EQ(plain["device_id"], record().device_id);
  EXPECT_EQ(plain["transport_mode"], "auto");
  // The device that registers is not counted as paired with itself.
  EXPECT_EQ(plain["remote"]["paired_device_count"], 0);

  // Blanks around the token are cut off, while the one inside it stays.
  const json set = json::parse(run(std::string(" \t MY-TOKEN 1 \n"), false));
  EXPECT_EQ(keys_of(set), plain_keys);
  EXPECT_EQ(set["pair_token"], "MY-TOKEN 1");
  EXPECT_EQ(record().pairing_token, "MY-TOKEN 1");

  // --reset wins over a token.
  const json reset = json::parse(run(std::string("IGNORED"), true));
  std::vector<std::string> reset_keys = plain_keys;
  // Position 5 lies between "remote" and "transport_mode", which keeps the list alphabetical.
  reset_keys.insert(reset_keys.begin() + 5, "reset");
  EXPECT_EQ(keys_of(reset), reset_keys);
  EXPECT_EQ(reset["reset"], true);
  const std::string fresh = reset["pair_token"];
  EXPECT_NE(fresh, "IGNORED");
  EXPECT_NE(fresh, "MY-TOKEN 1");
  EXPECT_EQ(record().pairing_token, fresh);

  // Each change is stored before registering, so the relay learns the new token at once.
  const auto registered = relay_.requests("POST", "/v1/pair/register");
  // One registration for each of the three runs. The first is the plain run, so the changed tokens
  // are at 1 and 2.
  ASSERT_EQ(registered.size(), 3u);
  EXPECT_EQ(json::parse(registered[1].body)["token"], "MY-TOKEN 1");
  EXPECT_EQ(json::parse(registered[2].body)["token"], fresh);
  EXPECT_EQ(relay_.devices(fresh).size(), 1u);
}

// Refused before anything is stored or registered: the session stays the one it was.
TEST_F(PairCommandTest, ATokenNoDeviceCouldShowIsRefusedAndTheStoredOneKept) {
  // Also makes sure that a record exists before the refused calls.
  const std::string stored = record().pairing_token;
  const std::string one_line =
      "Pair token must be one line without control characters; the stored token was not changed.";
  // Blanks are trimmed before the checks: " \t " counts as empty and not as a control character,
  // and " /rest" is refused for its slash. U+202E is no control character in ASCII but reorders
  // the text shown, and is refused alike. The last token is one byte above the limit; as letters
  // are not percent-encoded, each adds one byte to the URL.
  struct Case {
    std::string token;
    std::string error;
  } cases[] = {
      {"HX-AAAA-BBBB-CCCC\necho PAIR-PASTE", one_line},
      {"HX-AAAA\r\nBBBB", one_line},
      {"HX-\x1b[2JAAAA", one_line},
      {"HX-AAAA\tBBBB", one_line},
      {"HX-\u202eAAAA", one_line},
      {"", "Pair token is empty; the stored token was not changed."},
      {" \t ", "Pair token is empty; the stored token was not changed."},
      {"-x",
       "Pair token must not begin with '-', as an option does; the stored token was not "
       "changed."},
      {" /rest",
       "Pair token must not begin with '/', as a prompt command does; the stored "
       "token was not changed."},
      {std::string(max_pair_token_bytes() + 1, 'A'),
       fmt::format("Pair token is too long for the pair screen's QR code: its pair URL takes {} "
                   "bytes, and a QR code holds 2331 (a token of at most {} letters and digits); "
                   "the stored token was not changed.",
                   pair_url(std::string(max_pair_token_bytes() + 1, 'A')).size(),
                   max_pair_token_bytes())},
  };
  for (const auto& c : cases) {
    const Status status = run_pair(context_, c.token, false, false);
    ASSERT_FALSE(status) << c.token;
    EXPECT_EQ(status.error().text(), c.error) << c.token;
    // Checked after each case, so a failure names the token that got through.
    EXPECT_EQ(record().pairing_token, stored) << c.token;
  }
  // Covers all the cases at once: not one of them may have reached the relay.
  EXPECT_TRUE(relay_.requests("POST", "/v1/pair/register").empty());
}

// The longest token that is taken still makes a QR code the screen can draw.
TEST_F(PairCommandTest, TheLongestTokenTakenFitsTheQrCode) {
  context_.json = false;
  const std::string longest(max_pair_token_bytes(), 'A');
  const std::string screen = run(longest, false);
  EXPECT_EQ(record().pairing_token, longest);
  // A drawn dark cell shows that the code was made and not left out for its length.
  EXPECT_NE(screen.find(std::string(console::QR_DARK_CELL)), std::string::npos);
}

TEST_F(PairCommandTest, GoesOnWithoutTheRelay) {
  // Nothing listens on this port, so the connection is refused.
  context_.api_base = relay::testing::closed_port_url();
  // The key stays in the result with a null value, so a script can tell that the relay gave no
  // answer.
  EXPECT_TRUE(json::parse(run(std::nullopt, false))["remote"].is_null());

  context_.json = false;
  const std::string screen = run(std::nullopt, false);
  // The section is still shown, with a warning in place of the counts. The QR code needs only the
  // token, so it is drawn as well.
  EXPECT_NE(screen.find(" Remote "), std::string::npos) << screen;
  EXPECT_NE(screen.find("\n[warn] remote status unavailable: request failed: could not connect "
                        "to the relay (connection refused)\n"),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("Paired devices"), std::string::npos) << screen;
  EXPECT_EQ(screen.find(" Devices "), std::string::npos) << screen;
  EXPECT_NE(screen.find(" Scan "), std::string::npos) << screen;
}

TEST_F(PairCommandTest, PrettyWaysStartWithTheirBlock) {
  context_.json = false;
  // Reset and open are both set, and the output still begins with the block for the reset.
  const std::string reset = run(std::nullopt, true, true);
  // Read after the run, as the reset has replaced the token.
  const std::string token = record().pairing_token;
  EXPECT_TRUE(reset.starts_with("[ok] Fresh pair token ready\n" +
                                row("Device ID", record().device_id) + row("Pair token", token) +
                                row("Pair URL", pair_url(token)) + "\n"))
      << reset;
  const std::string set = run(std::string("ABC"), false);
  EXPECT_TRUE(set.starts_with("[ok] Pair token updated\n")) << set;
  EXPECT_NE(set.find(row("Pair token", "ABC")), std::string::npos);
  // Standard input is not a terminal here: the screen with its tips, and no prompt.
  const std::string plain = run(std::nullopt, false);
  EXPECT_TRUE(plain.ends_with(
      "tip Press Enter to keep this token, paste a new token, or type /open or /reset.\n"))
      << plain;
  EXPECT_EQ(plain.find("pair>"), std::string::npos);
}

TEST(PairScreen, ShowsTheRemoteRowsAndTheDevicesSafely) {
  // The seen times are local, so the zone is fixed. The C library holds on to the zone it has
  // read, hence the tzset after the change.
  storage::testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  const storage::PairingRecord record{"dev-1", "HX-AB12-CD34-EF56", "Ferrylo dev-1"};
  // The relay's count includes this device, so 1 is shown as 0 and 3 as 2, while 0 stays 0 and
  // does not turn negative. In the phone's name the escape character becomes U+FFFD and the rest
  // of the sequence remains as plain text. A time of LLONG_MAX is outside the calendar and shown
  // as unknown.
  struct Case {
    const char* name;
    PairStatus status;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"no other device",
       {.devices = {}, .paired = false, .paired_device_count = 1, .item_count = 7},
       {row("Paired devices", "0"), row("Remote items", "7"), row("Linked", "no")},
       {" Devices "}},
      {"none at all",
       {.devices = {}, .paired = false, .paired_device_count = 0, .item_count = 0},
       {row("Paired devices", "0")},
       {" Devices "}},
      {"two others",
       {.devices = {{"a", "mobile", "Phone\x1b[2J", 0, "relay"},
                    {"b", "browser", "Web", LLONG_MAX, "auto"}},
        .paired = true,
        .paired_device_count = 3,
        .item_count = 2},
       {row("Paired devices", "2"), row("Linked", "yes"), " Devices ",
        "  > Phone\xEF\xBF\xBD[2J [mobile / relay / seen 1970-01-01 00:00]\n",
        "  > Web [browser / auto / seen unknown]\n"},
       {"\x1b[2J"}},
  };
  // Without colour codes the rows can be compared as plain text, even though a terminal is
  // simulated below.
  storage::testing::ScopedEnv no_color("NO_COLOR", "1");
  for (const Case& c : cases) {
    ferrylo::testing::StdoutCapture out;
    // A terminal, so peer text gets its control characters replaced.
    ferrylo::testing::ScopedStdoutTerminal terminal(true);
    ASSERT_TRUE(print_pair_screen(record, CliConfig{}, c.status, "")) << c.name;
    const std::string screen = out.finish();
    for (const auto& text : c.present) {
      EXPECT_NE(screen.find(text), std::string::npos) << c.name << ": " << text << "\n" << screen;
    }
    for (const auto& text : c.absent) {
      EXPECT_EQ(screen.find(text), std::string::npos) << c.name << ": " << text << "\n" << screen;
    }
    // A default CliConfig has the auto mode.
    EXPECT_NE(screen.find(row("Transport", "auto")), std::string::npos);
    // The QR code is drawn in full blocks and never painted.
    EXPECT_NE(screen.find("\u2588\u2588"), std::string::npos) << c.name;
  }
}

TEST(DeviceSeenTime, IsLocalTimeOrUnknownOutsideTheCalendar) {
  storage::testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  // Times are rounded down to the minute, also before 1970: -1 ms is 23:59 of the day before, and
  // 1'735'787'045'999 is 03:04:05.999, shown as 03:04. The value ending in 799'999 is the last
  // millisecond of the year 262143, and one more is unknown.
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00"},
      {-1, "1969-12-31 23:59"},
      {1'735'787'045'999, "2025-01-02 03:04"},
      {8'210'298'412'799'999, "262143-12-31 23:59"},
      {8'210'298'412'800'000, "unknown"},
      {LLONG_MAX, "unknown"},
      {LLONG_MIN, "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(device_seen_time(c.ms), c.text) << c.ms;
}

// Stands in for browsers with small shell scripts in a temporary folder. Each script records what
// it was given next to itself, which is how a test learns which one was started and with what.
class OpenPairPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "ferrylo-open-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A program that writes its arguments, one a line, to `name`.args and exits with `code`.
  std::string stub(const std::string& name, int code) {
    const fs::path path = dir_ / name;
    // The arguments go to a temporary name and are then renamed, so args_of, which waits for the
    // .args file, cannot read it half written. A URL split into several arguments would show up as
    // several lines.
    storage::testing::write_text(
        path,
        "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\"\nmv \"$0.tmp\" \"$0.args\"\n"
        "exit " +
            std::to_string(code) + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  // What the program was given, once it has run; it is not waited for.
  std::string args_of(const std::string& program) {
    std::error_code ec;
    // Waits up to 100 times 20 ms, about two seconds. The error code form of exists does not throw
    // while the file is being looked for.
    for (int i = 0; i < 100 && !fs::exists(program + ".args", ec); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!fs::exists(program + ".args", ec)) return "(not run)";
    return storage::testing::read_text(program + ".args");
  }

  fs::path dir_;
};

TEST_F(OpenPairPageTest, HandsTheUrlAsOneArgumentToTheFirstBrowserThatStarts) {
  const std::string good = stub("good", 0);
  const std::string refusing = stub("refusing", 3);
  // Blanks, quotes, ';' and $(...) all mean something to a shell, so they would change or split
  // the URL if one handled it.
  const std::string token = "tok en&x=\"1\";$(touch pwned)";
  // BROWSER is a list separated by colons. An entry that cannot be started gives way to the next,
  // but one that starts ends the search, even if it then exits with 3.
  struct Case {
    std::string browser;
    std::string receiver;  // empty: none can start
  } cases[] = {
      {good, good},
      {"/nonexistent/browser:" + refusing + ":" + good, refusing},
      // How a started browser ends is not waited for, so not an error.
      {refusing, refusing},
      {"/nonexistent/browser", ""},
  };
  for (const Case& c : cases) {
    // A record left from an earlier case would satisfy args_of before the new program has run.
    fs::remove(good + ".args");
    fs::remove(refusing + ".args");
    storage::testing::ScopedEnv browser("BROWSER", c.browser);
    const Status opened = open_pair_page(token);
    // An empty receiver means that no entry could start, the one case that is an error.
    EXPECT_EQ(opened.has_value(), !c.receiver.empty()) << c.browser;
    if (!opened) {
      EXPECT_EQ(opened.error().text(),
                "failed to open the browser pair page: could not start /nonexistent/browser: No "
                "such file or directory");
    } else {
      EXPECT_EQ(args_of(c.receiver), pair_url(token) + "\n") << c.browser;
    }
    if (c.receiver == refusing) {
      // Waits for the started programs to end first. Otherwise a second browser that was merely
      // slow would look as if it had not been started.
      ASSERT_TRUE(platform::testing::started_programs_ended()) << c.browser;
      EXPECT_FALSE(fs::exists(good + ".args")) << "only one browser is started: " << c.browser;
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST(BrowserPrograms, TakesBrowserEntriesElseXdgOpen) {
  {
    storage::testing::ScopedEnv browser("BROWSER", std::nullopt);
    EXPECT_EQ(browser_programs(), std::vector<std::string>{"xdg-open"});
  }
  {
    // An empty value counts as unset.
    storage::testing::ScopedEnv browser("BROWSER", "");
    EXPECT_EQ(browser_programs(), std::vector<std::string>{"xdg-open"});
  }
  {
    // The empty entry between the two colons is dropped, and the order of the others is kept.
    storage::testing::ScopedEnv browser("BROWSER", "firefox::w3m");
    EXPECT_EQ(browser_programs(), (std::vector<std::string>{"firefox", "w3m"}));
  }
}

}  // namespace
}  // namespace ferrylo::cli
