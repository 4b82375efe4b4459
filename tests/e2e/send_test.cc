// `send` and `send-text` through the real binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "e2e/harness.h"
#include "e2e/tmux_pane.h"
#include "relay/loopback_relay.h"
#include "util/sha256.h"
#include "util/time.h"

namespace ferrylo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

bool eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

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

  // One file named again, by any path, is sent once under its own name.
  fs::create_symlink("a.txt", sb_.home() / "link.txt");
  const auto twice = sb_.run({"send", "a.txt", "./a.txt", "link.txt", "--json"});
  ASSERT_EQ(twice.status, 0) << twice.err;
  const json sent_once = json::parse(twice.out);
  EXPECT_EQ(sent_once["item_count"], 1) << twice.out;
  EXPECT_EQ(sent_once["items"][0]["name"], "a.txt");
  ASSERT_EQ(list().size(), 1u);
  EXPECT_EQ(list()[0]["name"], "a.txt");

  auto pretty = sb_.run({"send", "a.txt"});
  ASSERT_EQ(pretty.status, 0) << pretty.err;
  EXPECT_NE(
      pretty.out.find("[info] no remote device is paired yet, so this is saved locally for now.\n"),
      std::string::npos);
  EXPECT_NE(pretty.out.find("[ok] Items shared\n" + field_row("Queued items", "1") +
                            field_row("Approx bytes", "10 B")),
            std::string::npos)
      << pretty.out;
  EXPECT_NE(pretty.out.find(field_row("Remote session", "local only") + "\n  > file    a.txt\n"),
            std::string::npos);
}

// Every path that is not read is named with the system's reason; the rest is still sent, and
// the command fails saying how many were not.
TEST_F(Send, PathsThatCannotBeReadAreNamedAndTheRestIsSent) {
  write_file(sb_.home() / "first.png", "\x89PNG fake");
  fs::create_directory(sb_.home() / "folder");
  write_file(sb_.home() / "fine.txt", "fine");
  const auto unreadable = make_unreadable(sb_, sb_.home() / "locked.txt");
  if (!unreadable) GTEST_SKIP() << "no file can be made unreadable here (root without setpriv)";

  auto r =
      sb_.run({"send", "mising.txt", "first.png", "folder", *unreadable, "fine.txt", "--json"});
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
  EXPECT_EQ(out["not_sent"],
            (json{{{"path", "mising.txt"}, {"reason", "No such file or directory"}},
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

  // Nothing sent, and the relay never asked: the object still comes, before the error.
  auto none_json = sb_.run({"send", "nothing-here", "folder", "--json"});
  EXPECT_EQ(none_json.status, 1);
  EXPECT_EQ(json::parse(none_json.out),
            (json{{"item_count", 0},
                  {"items", json::array()},
                  {"not_sent",
                   {{{"path", "nothing-here"}, {"reason", "No such file or directory"}},
                    {{"path", "folder"}, {"reason", "Is a directory"}}}},
                  {"ok", false},
                  {"relay", nullptr}}));
  EXPECT_NE(none_json.err.find("Ferrylo CLI error: 2 of 2 files were not sent.\n"),
            std::string::npos)
      << none_json.err;
  EXPECT_EQ(list().size(), 2u);
}

// A copy that fails part-way (here the file size limit of the process): what was copied before
// it is stored and named, the skipped path is named, and so is the path never read.
TEST_F(Send, ACopyThatFailsPartWayStoresWhatCameBeforeAndNamesTheRest) {
  write_file(sb_.home() / "small.txt", "small");
  write_file(sb_.home() / "big.bin", std::string(3 << 20, 'b'));
  write_file(sb_.home() / "after.txt", "after");
  sb_.set_launcher({"bash", "-c", "trap '' XFSZ; ulimit -f 2048; exec \"$@\"", "bash"});
  auto r = sb_.run({"send", "small.txt", "gone.txt", "big.bin", "after.txt"});
  sb_.set_launcher({});
  EXPECT_TRUE(relay_.requests().empty()) << "nothing goes to the relay";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "[warn] Skipped 'gone.txt': No such file or directory\n"
            "Ferrylo CLI error: Unable to stage '" +
                (sb_.home() / "big.bin").string() +
                "' inside the Ferrylo import sandbox: File too large. "
                "'small.txt' stays stored on this device; the next send that reaches the relay "
                "shares it. Not read: 'after.txt'.\n");
  const json items = list();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["name"], "small.txt");
  EXPECT_TRUE(fs::is_empty(sb_.data_dir() / "staging"));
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
  const std::string refused =
      "Ferrylo CLI error: request failed: could not connect to the relay (connection refused). ";
  struct Case {
    std::vector<std::string> args;
    std::string kept;
  } cases[] = {
      {{"send", "a.txt", "b.txt"},
       "'a.txt' and 'b.txt' stay stored on this device; the next send that reaches the relay "
       "shares them."},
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

// The blobs go to the relay while the copies are flushed, before the rows are written; when the
// relay fails, the files are stored all the same and the error says so.
TEST_F(Send, WhenTheRelayFailsTheFilesAreStillStoredAndTheErrorSaysSo) {
  const std::string token = json::parse(sb_.run({"status", "--json"}).out)["pair_token"];
  relay_.put_device(token, {"phone", "Phone", "mobile", "auto", 0});
  write_file(sb_.home() / "a.pdf", std::string(200'000, 'a'));
  struct Case {
    const char* name;
    test_relay::FaultRule fault;
  } cases[] = {
      {"registration refused",
       test_relay::FaultRule::respond("POST", "/v1/pair/register", 403, R"({"error":"no"})")},
      {"an upload refused", test_relay::FaultRule::respond("POST", "/v1/relay/blob/push-binary",
                                                           403, R"({"error":"no"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_.add_fault(c.fault);
    auto r = sb_.run({"send", "a.pdf", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string kept =
        "'a.pdf' stays stored on this device; the next send that reaches the relay shares it.\n";
    ASSERT_GE(r.err.size(), kept.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - kept.size()), kept) << r.err;
    EXPECT_EQ(list().size(), 1u) << "stored, then reused";
    EXPECT_TRUE(relay_.requests("POST", "/v1/relay/push").empty()) << "no snapshot after a failure";
    EXPECT_TRUE(fs::is_empty(sb_.data_dir() / "staging"));
  }
  // Sent again, it goes whole.
  auto again = sb_.run({"send", "a.pdf", "--json"});
  ASSERT_EQ(again.status, 0) << again.err;
  const std::string id = json::parse(again.out)["items"][0]["id"];
  EXPECT_EQ(relay_.blob_bytes(token, id), std::string(200'000, 'a'));
}

// The flush runs beside the upload; a copy that does not reach the disk is never stored, and its
// failure is the error even though the relay got the bytes.
TEST_F(Send, AFlushThatFailsStoresNothingAndIsTheError) {
  const std::string token = json::parse(sb_.run({"status", "--json"}).out)["pair_token"];
  relay_.put_device(token, {"phone", "Phone", "mobile", "auto", 0});
  write_file(sb_.home() / "a.pdf", std::string(200'000, 'a'));
  sb_.set_env("LD_PRELOAD", FERRYLO_FSYNC_SHIM);
  const char* asan = getenv("ASAN_OPTIONS");
  sb_.set_env("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
  sb_.set_env("FERRYLO_FSYNC_FAILS", "/imports/");
  auto r = sb_.run({"send", "a.pdf"});
  sb_.set_env("LD_PRELOAD", std::nullopt);
  sb_.set_env("FERRYLO_FSYNC_FAILS", std::nullopt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Ferrylo CLI error: Unable to stage 'a.pdf' inside the Ferrylo import sandbox: "
            "Input/output error. Nothing was stored.\n");
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(fs::is_empty(sb_.data_dir() / "blobs"));
  EXPECT_TRUE(fs::is_empty(sb_.data_dir() / "staging"));
  EXPECT_TRUE(relay_.requests("POST", "/v1/relay/push").empty());
}

// Another process changes the rows while the blob is on its way (the upload held by the relay):
// the row is made afresh, and the snapshot push sends the blob of the item as it is stored.
TEST_F(Send, RowsChangedByAnotherProcessDuringTheUploadAreFoundAgain) {
  const std::string token = json::parse(sb_.run({"status", "--json"}).out)["pair_token"];
  write_file(sb_.home() / "x.bin", "x bytes");
  write_file(sb_.home() / "y.bin", "y bytes");
  // Stored before the phone joined: the send plans to reuse this row.
  auto first = sb_.run({"send", "x.bin", "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string reused = json::parse(first.out)["items"][0]["id"];
  relay_.put_device(token, {"phone", "Phone", "mobile", "auto", 0});

  struct Case {
    const char* name;
    const char* file;
    std::function<void()> meanwhile;
  } cases[] = {
      {"the reused row deleted by a pull", "x.bin",
       [&] {
         relay_.put_item(token, {{"id", reused},
                                 {"type", "file"},
                                 {"device_id", "phone"},
                                 {"updated_at", "2030-01-02T03:04:05Z"},
                                 {"deleted", true}});
         const auto pulled = sb_.run({"pull"});
         EXPECT_EQ(pulled.status, 0) << pulled.err;
         EXPECT_TRUE(list().empty()) << "the pull applied the deletion";
       }},
      {"a row with the same content stored by another send", "y.bin",
       [&] {
         const auto other = sb_.run({"send", "y.bin"});
         EXPECT_EQ(other.status, 0) << other.err;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer to the upload is held back, and the send is stopped as soon as its upload is
    // under way: it cannot write its rows before the other process has changed them, however
    // long that takes on a loaded machine.
    relay_.add_fault(test_relay::FaultRule::delayed("POST", "/v1/relay/blob/push-binary", 2s));
    int out_fd = -1;
    const int pid = sb_.spawn({"send", c.file, "--json"}, out_fd);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return relay_.pending_faults() == 0; }));
    ::kill(pid, SIGSTOP);
    c.meanwhile();
    ::kill(pid, SIGCONT);
    const RunResult r = wait_child(pid, out_fd);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json sent = json::parse(r.out)["items"][0];
    size_t rows = 0;
    for (const auto& item : list()) {
      if (item["name"] != c.file) continue;
      ++rows;
      EXPECT_EQ(item["id"], sent["id"]);
      EXPECT_EQ(item["updated_at"], sent["updated_at"]);
    }
    EXPECT_EQ(rows, 1u);
    // The relay holds the blob of the item exactly as the snapshot names it.
    const auto blob = relay_.blob(token, sent["id"]);
    ASSERT_TRUE(blob && blob->complete);
    EXPECT_EQ(relay_.blob_bytes(token, sent["id"]), read_file(sb_.home() / c.file));
    bool named = false;
    for (const auto& item : relay_.items(token)) {
      if (item["id"] != sent["id"]) continue;
      named = util::parse_rfc3339(item["updated_at"].get<std::string>()) ==
              util::parse_rfc3339(blob->updated_at);
    }
    EXPECT_TRUE(named) << blob->updated_at;
  }
}

// A full disk when a new row is written (here the file size limit of the process, which the
// database meets within the transaction's pages): neither the row nor its log entry is kept, the
// blob placed for it goes again, the other item's stays, and the error names the path as the
// user gave it.
TEST_F(Send, AFullDiskAtTheRowWriteKeepsNothingHalfWrittenAndNamesTheUsersPath) {
  write_file(sb_.home() / "kept.txt", "stored before");
  ASSERT_EQ(sb_.run({"send", "kept.txt"}).status, 0);
  const json before = list();
  write_file(sb_.home() / "new.txt", "new bytes");
  // 32 KiB: room for the database's shared-memory file, not for a transaction's pages.
  sb_.set_launcher({"bash", "-c", "trap '' XFSZ; ulimit -f 32; exec \"$@\"", "bash"});
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"send", "new.txt"}, "Failed to import new.txt: disk I/O error. Nothing was stored."},
      {{"send-text", "a note"}, "disk I/O error. Nothing was stored."},
  };
  for (const auto& c : cases) {
    const auto r = sb_.run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, "Ferrylo CLI error: " + c.error + "\n") << c.args[0];
  }
  sb_.set_launcher({});
  EXPECT_EQ(list(), before);
  EXPECT_EQ(json::parse(sb_.run({"status", "--json"}).out)["local_item_count"], 1);
  const std::vector<std::string> blob{util::sha256_hex("stored before") + ".txt"};
  std::vector<std::string> blobs;
  for (const auto& e : fs::directory_iterator(sb_.data_dir() / "blobs")) {
    blobs.push_back(e.path().filename().string());
  }
  EXPECT_EQ(blobs, blob);
  EXPECT_TRUE(!fs::exists(sb_.data_dir() / "notes") || fs::is_empty(sb_.data_dir() / "notes"));
  EXPECT_TRUE(fs::is_empty(sb_.data_dir() / "staging"));
}

// More files than one push can list: only the records the push lists have their bytes sent,
// the rest are named, and the JSON object comes also on that failure.
TEST_F(Send, MoreFilesThanOnePushListsSendOnlyTheBytesOfTheRecordsItLists) {
  // Connections kept, as hundreds of uploads would otherwise each take a port of their own.
  test_relay::LoopbackRelay relay{[] {
    test_relay::RelayOptions options;
    options.keep_alive = true;
    return options;
  }()};
  sb_.set_env("FERRYLO_API_BASE_URL", relay.base_url());
  const std::string token = json::parse(sb_.run({"status", "--json"}).out)["pair_token"];
  relay.put_device(token, {"phone", "Phone", "mobile", "auto", 0});
  std::vector<std::string> args{"send", "--json"};
  for (int i = 0; i < 600; ++i) {
    const std::string name = "small-" + std::to_string(i) + ".bin";
    write_file(sb_.home() / name, "bytes " + std::to_string(i));
    args.push_back(name);
  }
  const auto r = sb_.run(args);
  EXPECT_EQ(r.status, 1);
  ASSERT_FALSE(r.out.empty()) << r.err;
  const json out = json::parse(r.out);
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["item_count"], 600);
  const auto pushes = relay.requests("POST", "/v1/relay/push");
  ASSERT_EQ(pushes.size(), 1u);
  const json body = json::parse(pushes[0].body);
  std::set<std::string> listed;
  for (const auto& item : body["items"]) listed.insert(item["id"]);
  std::set<std::string> uploaded;
  for (const auto& request : relay.requests("POST", "/v1/relay/blob/push-binary")) {
    uploaded.insert(*request.query("itemId"));
  }
  EXPECT_EQ(uploaded, listed);
  EXPECT_GT(listed.size(), 100u);
  std::set<std::string> named;
  for (const auto& item : out["not_shared"]) named.insert(item["id"]);
  EXPECT_EQ(named.size() + listed.size(), 600u);
  for (const auto& id : named) EXPECT_EQ(listed.count(id), 0u) << id;
  EXPECT_NE(r.err.find(std::to_string(named.size()) +
                       " of 600 items were left out of the relay push: their records do not "
                       "fit the 480 KB push body."),
            std::string::npos)
      << r.err;
}

// Ctrl+C before anything is stored (here while a large file is copied in, with no other device
// registered): the command says nothing was stored, and never that it was saved.
TEST_F(Send, CtrlCBeforeTheFileIsStoredSaysNothingWasStored) {
  write_file(sb_.home() / "big.bin", "");
  fs::resize_file(sb_.home() / "big.bin", uintmax_t{512} << 20);
  int out_fd = -1;
  const int pid = sb_.spawn({"send", "big.bin"}, out_fd);
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sb_.data_dir() / "staging", ec)) {
      if (fs::exists(e.path() / "imports" / "big.bin")) return true;
    }
    return false;
  }));
  ::kill(pid, SIGINT);
  const RunResult r = wait_child(pid, out_fd);
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(r.out, "Interrupted. Nothing was stored.\n");
  EXPECT_TRUE(list().empty());

  // Sent to the end, the lines that say it stays local come after it is stored.
  write_file(sb_.home() / "small.txt", "small");
  const auto sent = sb_.run({"send", "small.txt"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out.rfind("[info] no remote device is paired yet", 0), 0u) << sent.out;
}

TEST_F(Send, TextFromArgumentsAPipeAndTheConsole) {
  auto args = sb_.run({"send-text", "hello", "world"});
  ASSERT_EQ(args.status, 0) << args.err;
  EXPECT_NE(args.out.find(field_row("Lines", "1") + field_row("Characters", "11")),
            std::string::npos)
      << args.out;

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
      {"bad \xFF bytes",
       "stream did not contain valid UTF-8: standard input is not UTF-8 text; convert it first "
       "(iconv -t UTF-8), or share it as a file with 'ferrylo-cli send <file>'"},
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
  EXPECT_NE(nothing.out.find("Ferrylo CLI error: No text entered."), std::string::npos)
      << nothing.out;
}

}  // namespace
}  // namespace ferrylo::e2e
