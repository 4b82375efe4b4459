// `send` and `send-text` through the real binary.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "e2e/harness.h"
#include "e2e/tmux_pane.h"
#include "relay/loopback_relay.h"

namespace ferrylo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Send : public ::testing::Test {
 protected:
  void SetUp() override { sb_.set_env("FERRYLO_API_BASE_URL", relay_.base_url()); }
  json list() { return json::parse(sb_.run({"list", "--json"}).out)["items"]; }
  test_relay::LoopbackRelay relay_;
  Sandbox sb_;
};

TEST_F(Send, SameBytesKeepOneItem) {
  write_file(sb_.home() / "a.txt", "same bytes");
  write_file(sb_.home() / "b.txt", "same bytes");
  auto r = sb_.run({"send", "a.txt", "b.txt", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json out = json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"item_count", "items", "ok", "relay"}));
  EXPECT_EQ(out["item_count"], 2);
  EXPECT_EQ(out["items"][0]["id"], out["items"][1]["id"]);
  EXPECT_EQ(out["items"][1]["name"], "b.txt");
  EXPECT_EQ(out["items"][0]["mime_type"], "text/plain");
  EXPECT_EQ(out["relay"], (json{{"remote_paired", false}, {"snapshot_pushed", false}}));
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(list().size(), 1u);

  auto pretty = sb_.run({"send", "a.txt"});
  ASSERT_EQ(pretty.status, 0) << pretty.err;
  EXPECT_NE(pretty.out.find("[info] no remote device is paired yet, so this is saved locally for now.\n"),
            std::string::npos);
  EXPECT_NE(pretty.out.find("[ok] Items shared\n" + field_row("Queued items", "1") +
                            field_row("Approx bytes", "10 B")),
            std::string::npos)
      << pretty.out;
  EXPECT_NE(pretty.out.find(field_row("Remote session", "local only") + "\n  > file    a.txt\n"), std::string::npos);
}

// Every path that is not read is named with the system's reason; the rest is still sent, and
// the command fails saying how many were not.
TEST_F(Send, PathsThatCannotBeReadAreNamedAndTheRestIsSent) {
  write_file(sb_.home() / "first.png", "\x89PNG fake");
  fs::create_directory(sb_.home() / "folder");
  write_file(sb_.home() / "fine.txt", "fine");
  const auto unreadable = make_unreadable(sb_, sb_.home() / "locked.txt");
  if (!unreadable) GTEST_SKIP() << "no file can be made unreadable here (root without setpriv)";

  auto r = sb_.run({"send", "mising.txt", "first.png", "folder", *unreadable, "fine.txt", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "[warn] Skipped 'mising.txt': No such file or directory\n"
            "[warn] Skipped 'folder': Is a directory\n"
            "[warn] Skipped 'locked.txt': Permission denied\n"
            "Ferrylo CLI error: 3 of 5 files were not sent.\n");
  const json out = json::parse(r.out);
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["item_count"], 2);
  EXPECT_EQ(out["items"][0]["name"], "first.png");
  EXPECT_EQ(out["items"][1]["name"], "fine.txt");
  EXPECT_EQ(out["not_sent"], (json{{{"path", "mising.txt"}, {"reason", "No such file or directory"}},
                                   {{"path", "folder"}, {"reason", "Is a directory"}},
                                   {{"path", "locked.txt"}, {"reason", "Permission denied"}}}));
  EXPECT_EQ(list().size(), 2u);

  auto pretty = sb_.run({"send", "fine.txt", "mising.txt"});
  EXPECT_EQ(pretty.status, 1);
  EXPECT_NE(pretty.out.find(field_row("Queued items", "1")), std::string::npos) << pretty.out;
  EXPECT_EQ(pretty.err,
            "[warn] Skipped 'mising.txt': No such file or directory\n"
            "Ferrylo CLI error: 1 of 2 files was not sent.\n");

  auto none = sb_.run({"send", "nothing-here"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "[warn] Skipped 'nothing-here': No such file or directory\n"
            "Ferrylo CLI error: 1 of 1 file was not sent.\n");
}

// A relay that is down: the error says why, and that what was stored stays on this device.
TEST_F(Send, ARefusedRelaySaysWhyAndWhatStaysHere) {
  int port;
  {
    test_relay::LoopbackRelay closed;  // a port that was just free, now closed
    port = closed.port();
  }
  sb_.set_env("FERRYLO_API_BASE_URL", "http://127.0.0.1:" + std::to_string(port));
  write_file(sb_.home() / "a.txt", "a");
  write_file(sb_.home() / "b.txt", "b");
  const std::string refused = "Ferrylo CLI error: request failed: could not connect to the relay (connection refused). ";
  struct Case {
    std::vector<std::string> args;
    std::string kept;
  } cases[] = {
      {{"send", "a.txt", "b.txt"},
       "The 2 files stay stored on this device; run the same send again to share them."},
      {{"send-text", "hello"},
       "The note stays stored on this device; the next send that reaches the relay shares it "
       "too."},
  };
  for (const auto& c : cases) {
    auto r = sb_.run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, refused + c.kept + "\n") << c.args[0];
  }
  EXPECT_EQ(list().size(), 3u);
}

TEST_F(Send, WithAnotherDeviceTheBlobAndTheSnapshotReachTheRelay) {
  auto status = json::parse(sb_.run({"status", "--json"}).out);
  const std::string token = status["pair_token"];
  relay_.put_device(token, {"phone", "Phone", "mobile", "auto", 0});
  std::string bytes(300'000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  write_file(sb_.home() / "photo.jpg", bytes);
  auto r = sb_.run({"send", "photo.jpg", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json out = json::parse(r.out);
  EXPECT_EQ(out["relay"], (json{{"remote_paired", true}, {"snapshot_pushed", true}}));
  const std::string id = out["items"][0]["id"];
  EXPECT_EQ(relay_.blob_bytes(token, id), bytes);
  const auto held = relay_.items(token);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["id"], id);
}

TEST_F(Send, TextFromArgumentsAPipeAndTheConsole) {
  auto args = sb_.run({"send-text", "hello", "world"});
  ASSERT_EQ(args.status, 0) << args.err;
  EXPECT_NE(args.out.find(field_row("Lines", "1") + field_row("Characters", "11")), std::string::npos) << args.out;

  auto piped = sb_.run({"send-text", "--json"}, "abc\n");
  ASSERT_EQ(piped.status, 0) << piped.err;
  const json piped_out = json::parse(piped.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : piped_out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"item", "ok", "relay"}));

  struct Case {
    std::string input;
    const char* error;
  } failures[] = {
      {"", "No text provided. Pass text arguments or pipe stdin."},
      {" \n\t\n", "No text provided. Pass text arguments or pipe stdin."},
      {"bad \xFF bytes", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : failures) {
    auto r = sb_.run({"send-text", "   "}, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Ferrylo CLI error: ") + c.error + "\n");
  }

  // At a console: a blank first line stays, a blank line after text ends the input.
  sb_.set_env("NO_COLOR", "");
  auto typed = sb_.run_pty({"send-text"}, "\nfirst line\nsecond\n\nnot read\n");
  ASSERT_EQ(typed.status, 0) << typed.out;
  EXPECT_NE(typed.out.find("Type or paste text to share."), std::string::npos);
  EXPECT_NE(typed.out.find("tip Finish with a blank line on its own."), std::string::npos);
  EXPECT_NE(typed.out.find("Lines:             3"), std::string::npos) << typed.out;
  bool found = false;
  const json items = list();
  for (const auto& item : items) {
    if (item["text_content"] == "\nfirst line\nsecond\n") found = true;
  }
  EXPECT_TRUE(found);

  auto nothing = sb_.run_pty({"send-text"}, "\n\n\x04");
  EXPECT_EQ(nothing.status, 1);
  EXPECT_NE(nothing.out.find("Ferrylo CLI error: No text entered."), std::string::npos) << nothing.out;
}

}  // namespace
}  // namespace ferrylo::e2e
