// Hand-offs that used to get stuck or go silently wrong: empty files, blobs the relay lacks,
// the push cap, several processes on one data folder, killed runs and dates at the calendar's
// ends. Real binaries against the loopback relay.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/harness.h"
#include "relay/loopback_relay.h"
#include "util/sha256.h"
#include "util/time.h"

namespace ferrylo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_relay::FaultRule;
using test_relay::Json;

constexpr const char* BINARY_ROUTE = "/v1/relay/blob/chunk-binary";

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  return bytes;
}

// Every blob holds the bytes its name says.
void expect_blobs_match_their_names(const fs::path& blobs) {
  for (const auto& name : names_in(blobs)) {
    EXPECT_EQ(util::sha256_hex(read_file(blobs / name)), name.substr(0, 64)) << name;
  }
}

bool eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class SyncFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.set_download_chunk_size(64 * 1024);
    sender_.set_env("FERRYLO_API_BASE_URL", relay_.base_url());
    receiver_.set_env("FERRYLO_API_BASE_URL", relay_.base_url());
    const auto paired = sender_.run({"pair", "--json"});
    ASSERT_EQ(paired.status, 0) << paired.err;
    token_ = json::parse(paired.out)["pair_token"];
  }

  void join_receiver() {
    const auto joined = receiver_.run({"pair", token_, "--json"});
    ASSERT_EQ(joined.status, 0) << joined.err;
  }

  json listed(const Sandbox& device) {
    const auto ran = device.run({"list", "--json"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    return ran.status == 0 ? json::parse(ran.out)["items"] : json::array();
  }

  test_relay::LoopbackRelay relay_;
  Sandbox sender_, receiver_;
  std::string token_;
};

TEST_F(SyncFaultsTest, AnEmptyFileIsHandedOverWithoutAChunkRequest) {
  join_receiver();
  write_file(sender_.home() / "empty.txt", "");
  ASSERT_EQ(sender_.run({"send", "empty.txt"}).status, 0);
  ASSERT_EQ(sender_.run({"send-text", "after the empty file"}).status, 0);

  const auto pulled = receiver_.run({"pull", "--json"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(json::parse(pulled.out)["imported_count"], 2);
  EXPECT_TRUE(relay_.requests("GET", "/v1/relay/blob/chunk").empty());
  const std::string empty_blob = util::sha256_hex("") + ".txt";
  EXPECT_EQ(names_in(receiver_.data_dir() / "blobs"), std::vector<std::string>{empty_blob});
  EXPECT_EQ(fs::file_size(receiver_.data_dir() / "blobs" / empty_blob), 0u);
}

// Stored while no other device was registered: the next push of any command sends its bytes
// first, and the peer's pull gets it whole.
TEST_F(SyncFaultsTest, AFileSentBeforePairingReachesThePeerWithTheNextPushOfAnyCommand) {
  write_file(sender_.home() / "early.bin", "sent while alone");
  const auto alone = sender_.run({"send", "early.bin"});
  ASSERT_EQ(alone.status, 0) << alone.err;
  join_receiver();
  ASSERT_EQ(sender_.run({"send-text", "a later note"}).status, 0);

  const auto pulled = receiver_.run({"pull", "--json"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(json::parse(pulled.out)["imported_count"], 2);
  EXPECT_EQ(
      read_file(receiver_.data_dir() / "blobs" / (util::sha256_hex("sent while alone") + ".bin")),
      "sent while alone");
  // Known to be on the relay now: later pushes do not ask again.
  relay_.clear_requests();
  ASSERT_EQ(sender_.run({"send-text", "one more"}).status, 0);
  EXPECT_TRUE(relay_.requests("GET", "/v1/relay/blob/status").empty());
  EXPECT_TRUE(relay_.requests("POST", "/v1/relay/blob/push-binary").empty());
}

TEST_F(SyncFaultsTest, WhatThePushCapLeavesOutFailsTheCommandAndStaysStored) {
  join_receiver();
  // One note larger than the whole body is refused before it is stored.
  const auto note = sender_.run({"send-text", "--json"}, std::string(491'000, 'x'));
  EXPECT_EQ(note.status, 1);
  EXPECT_EQ(note.out, "");
  EXPECT_TRUE(listed(sender_).empty());
  EXPECT_TRUE(note.err.starts_with("Ferrylo CLI error: The text is too large to share as a note"))
      << note.err;

  // A batch whose records together pass the cap: the oldest go without. Empty files of as many
  // extensions are as many items that need no chunk request.
  std::vector<std::string> args{"send"};
  for (int i = 0; i < 500; ++i) {
    const std::string name = fmt::format("f.x{:03}", i);
    write_file(sender_.home() / name, "");
    args.push_back(name);
  }
  const auto batch = sender_.run(args);
  EXPECT_EQ(batch.status, 1);
  EXPECT_NE(batch.err.find(" of 500 items were left out of the relay push: their records do not "
                           "fit the 480 KB push body. They stay stored on this device only.\n"),
            std::string::npos)
      << batch.err;
  EXPECT_EQ(listed(sender_).size(), 500u);
}

// No push lists a record before the relay holds its bytes: a bundle whose upload is under way
// is not in the snapshot that another writer of the data folder pushes meanwhile, and the
// peer's pull never fails on it.
TEST_F(SyncFaultsTest, ABundleIsListedOnlyOnceTheRelayHoldsItsBytes) {
  join_receiver();
  write_file(sender_.home() / "chat.md", "a chat");
  write_file(sender_.home() / "big.bin", pattern(600 * 1024));
  // The answer is held long enough for the bundle to be stopped before it gets it.
  relay_.add_fault(FaultRule::delayed("POST", "/v1/relay/blob/push-binary", 5s));
  int out = -1;
  const int bundle = sender_.spawn(
      {"send-bundle", "--transcript-file", "chat.md", "--attachment", "big.bin", "--json"}, out);
  ASSERT_TRUE(eventually([&] { return relay_.pending_faults() == 0; }));
  // Held there: the upload cannot finish while the others run.
  ::kill(bundle, SIGSTOP);
  ASSERT_EQ(sender_.run({"send-text", "meanwhile"}).status, 0);
  const auto early = receiver_.run({"pull", "--json"});
  ::kill(bundle, SIGCONT);
  ASSERT_EQ(early.status, 0) << early.out << early.err;
  EXPECT_EQ(json::parse(early.out)["imported_count"], 1);
  const RunResult sent = wait_child(bundle, out, 60s);
  ASSERT_EQ(sent.status, 0) << sent.out;
  const auto late = receiver_.run({"pull", "--json"});
  ASSERT_EQ(late.status, 0) << late.out << late.err;
  EXPECT_EQ(json::parse(late.out)["imported_items"][0]["id"], json::parse(sent.out)["item"]["id"]);
  expect_blobs_match_their_names(receiver_.data_dir() / "blobs");
}

// What an upload that was cut off left (Ctrl+C, a relay that refused it, a kill) reaches the
// peer with the next push of any command, or was never stored; the peer's pull never fails.
TEST_F(SyncFaultsTest, WhatACutOffUploadLeftReachesThePeerWithTheNextPush) {
  join_receiver();
  write_file(sender_.home() / "chat.md", "a chat");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int signal;  // 0: the relay refuses the upload instead
    std::string said;
    size_t stored;
  } cases[] = {
      {"send, Ctrl+C",
       {"send", "a.bin"},
       SIGINT,
       "Interrupted. 'a.bin' stays stored on this device; the next send that reaches the relay "
       "shares it.\n",
       1},
      {"send-bundle, Ctrl+C",
       {"send-bundle", "--transcript-file", "chat.md", "--attachment", "a.bin"},
       SIGINT,
       "Interrupted. The bundle stays stored on this device; the next send that reaches the "
       "relay shares it.\n",
       1},
      {"send-bundle, refused",
       {"send-bundle", "--transcript-file", "chat.md", "--attachment", "a.bin"},
       0,
       "Ferrylo CLI error: relay answered HTTP 403: no. The bundle stays stored on this device; "
       "the next send that "
       "reaches the relay shares it.\n",
       1},
      {"send-bundle, killed",
       {"send-bundle", "--transcript-file", "chat.md", "--file", "a.bin"},
       SIGKILL,
       "",
       0},
  };
  size_t stored = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(sender_.home() / "a.bin", pattern(300 * 1024) + std::to_string(n++));
    relay_.clear_requests();
    if (c.signal == 0) {
      relay_.add_fault(
          FaultRule::respond("POST", "/v1/relay/blob/push-binary", 403, R"({"error":"no"})"));
    } else {
      relay_.set_route_delay("POST", "/v1/relay/blob/push-binary", 30s);
    }
    int out = -1;
    const int pid = sender_.spawn(c.args, out);
    ASSERT_TRUE(
        eventually([&] { return !relay_.requests("POST", "/v1/relay/blob/push-binary").empty(); }));
    if (c.signal != 0) ::kill(pid, c.signal);
    const RunResult ended = wait_child(pid, out, 60s);
    relay_.set_route_delay("POST", "/v1/relay/blob/push-binary", 0ms);
    EXPECT_EQ(ended.status, c.signal == 0 ? 1 : 128 + c.signal);
    EXPECT_EQ(ended.out, c.said);
    stored += c.stored;
    size_t files = 0;
    for (const auto& item : listed(sender_)) files += item["type"] == "file";
    EXPECT_EQ(files, stored);
    EXPECT_TRUE(relay_.requests("POST", "/v1/relay/push").empty()) << "nothing was published";

    ASSERT_EQ(sender_.run({"send-text", std::string("after ") + c.name}).status, 0);
    const auto pulled = receiver_.run({"pull", "--json"});
    ASSERT_EQ(pulled.status, 0) << pulled.out << pulled.err;
    EXPECT_EQ(json::parse(pulled.out)["imported_count"], 1 + c.stored);
  }
  // Every stored record reached the peer with its bytes, and nothing else.
  EXPECT_EQ(listed(receiver_).size(), listed(sender_).size());
  expect_blobs_match_their_names(receiver_.data_dir() / "blobs");
  ASSERT_EQ(sender_.run({"list"}).status, 0);
  EXPECT_EQ(names_in(sender_.data_dir() / "staging"), std::vector<std::string>{})
      << "the killed run's workspace went with the next start";
}

// A record whose bytes cannot be sent now (the relay refuses them) stays out of the push and is
// named; the others go, and the next push sends it.
TEST_F(SyncFaultsTest, ARecordWhoseBytesCannotBeSentIsNamedAndTheRestGoOut) {
  write_file(sender_.home() / "early.bin", "stored while alone");
  ASSERT_EQ(sender_.run({"send", "early.bin"}).status, 0);
  const std::string id = listed(sender_)[0]["id"];
  join_receiver();
  relay_.add_fault(
      FaultRule::respond("POST", "/v1/relay/blob/push-binary", 403, R"({"error":"no"})"));
  const auto note = sender_.run({"send-text", "shared anyway"});
  EXPECT_EQ(note.status, 0) << note.err;
  EXPECT_EQ(note.err,
            fmt::format("[warn] Item early.bin ({}) was left out of the relay push: its "
                        "bytes could not be sent to the relay: relay answered HTTP 403: no.\n",
                        id));
  const auto first = receiver_.run({"pull", "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(json::parse(first.out)["imported_count"], 1);

  ASSERT_EQ(sender_.run({"send-text", "again"}).status, 0);
  const auto second = receiver_.run({"pull", "--json"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(json::parse(second.out)["imported_count"], 2);
  EXPECT_EQ(
      read_file(receiver_.data_dir() / "blobs" / (util::sha256_hex("stored while alone") + ".bin")),
      "stored while alone");
}

// One content sent twice at once, and sent again while it is shared, with a peer pulling all the
// while: no pull fails, and the peer ends with the bytes of every record it holds.
TEST_F(SyncFaultsTest, RacingSendsOfOneContentNeverGiveAPeerAFailingPull) {
  join_receiver();
  write_file(sender_.home() / "one.bin", pattern(900 * 1024));
  relay_.set_route_delay("POST", "/v1/relay/blob/push-binary", 20ms);
  for (int round = 0; round < 2; ++round) {  // new content, then the same content again
    SCOPED_TRACE(round == 0 ? "new content" : "a re-send");
    int out_a = -1, out_b = -1;
    const int a = sender_.spawn({"send", "one.bin"}, out_a);
    const int b = sender_.spawn({"send", "one.bin"}, out_b);
    // The peer pulls until both sends have ended (their few lines fit their pipes meanwhile).
    int raw_a = -1, raw_b = -1;
    for (int pulls = 0; raw_a == -1 || raw_b == -1 || pulls == 0; ++pulls) {
      ASSERT_LT(pulls, 500);
      const auto pulled = receiver_.run({"pull"});
      EXPECT_EQ(pulled.status, 0) << pulled.out << pulled.err;
      int raw = 0;
      if (raw_a == -1 && ::waitpid(a, &raw, WNOHANG) == a) raw_a = raw;
      if (raw_b == -1 && ::waitpid(b, &raw, WNOHANG) == b) raw_b = raw;
    }
    ::close(out_a);
    ::close(out_b);
    EXPECT_TRUE(WIFEXITED(raw_a) && WEXITSTATUS(raw_a) == 0) << raw_a;
    EXPECT_TRUE(WIFEXITED(raw_b) && WEXITSTATUS(raw_b) == 0) << raw_b;
  }
  relay_.set_route_delay("POST", "/v1/relay/blob/push-binary", 0ms);
  ASSERT_EQ(sender_.run({"send-text", "settled"}).status, 0);
  const auto last = receiver_.run({"pull"});
  ASSERT_EQ(last.status, 0) << last.err;
  expect_blobs_match_their_names(receiver_.data_dir() / "blobs");
  for (const auto& item : listed(receiver_)) {
    if (item["type"] == "file") {
      EXPECT_EQ(read_file(item["content_ref"].get<std::string>()), pattern(900 * 1024));
    }
  }
}

// A deletion made here (one a phone published and this device applied) wins over the older
// record that a device which has not seen it yet publishes again; a newer record still wins.
TEST_F(SyncFaultsTest, ADeletionStaysDeletedWhenAnOlderRecordOfTheItemComesBack) {
  join_receiver();
  ASSERT_EQ(sender_.run({"send-text", "to be deleted"}).status, 0);
  ASSERT_EQ(receiver_.run({"pull"}).status, 0);
  const json item = listed(sender_)[0];
  const std::string id = item["id"];
  // The phone's tombstone carries the item's own time, as some peers write it.
  relay_.put_item(token_, Json{{"id", id},
                               {"type", "text"},
                               {"device_id", "phone-1"},
                               {"updated_at", item["updated_at"]},
                               {"deleted", true}});
  const auto deleted = sender_.run({"pull", "--json"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(json::parse(deleted.out)["deleted_items"], json::array({id}));
  // The receiver has not pulled the deletion: its next push lists the item live again.
  ASSERT_EQ(receiver_.run({"send-text", "from the receiver"}).status, 0);
  const auto again = sender_.run({"pull", "--json"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(json::parse(again.out)["imported_count"], 1) << "only the receiver's note";
  for (const auto& held : listed(sender_)) EXPECT_NE(held["id"], id);

  // A record of the item newer than the deletion is taken, even one made before this device
  // applied the deletion: the deletion counts from when it was made.
  Json newer = relay_.items(token_)[0];
  for (const auto& record : relay_.items(token_)) {
    if (record["id"] == id) newer = record;
  }
  const auto deleted_at = util::parse_rfc3339(item["updated_at"].get<std::string>());
  ASSERT_TRUE(deleted_at);
  newer["updated_at"] =
      util::format_rfc3339_z(util::UtcTime::from_unix_millis(deleted_at->unix_millis() + 1));
  newer["deleted"] = false;
  newer["text_content"] = "written after the deletion";
  relay_.put_item(token_, newer);
  const auto revived = sender_.run({"pull", "--json"});
  ASSERT_EQ(revived.status, 0) << revived.err;
  EXPECT_EQ(json::parse(revived.out)["imported_items"][0]["id"], id);
}

// A note whose file went missing outside the program is left out and named; the others, and
// the deletions, still go out.
TEST_F(SyncFaultsTest, ANoteWhoseFileIsMissingIsNamedAndTheRestArePushed) {
  join_receiver();
  ASSERT_EQ(sender_.run({"send-text", "its file goes"}).status, 0);
  ASSERT_EQ(receiver_.run({"pull"}).status, 0);
  const json lost = listed(sender_)[0];
  fs::remove(sender_.data_dir() / lost["content_ref"].get<std::string>());
  const auto sent = sender_.run({"send-text", "still shared"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.err,
            fmt::format("[warn] Item Pasted text ({}) was left out of the relay push: its note "
                        "file {} cannot be read: No such file or directory.\n",
                        lost["id"].get<std::string>(),
                        (sender_.data_dir() / lost["content_ref"].get<std::string>()).string()));
  const auto pulled = receiver_.run({"pull", "--json"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  const json got = json::parse(pulled.out)["imported_items"];
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0]["id"], lost["id"]);
}

TEST_F(SyncFaultsTest, TwoPullsAtOnceLeaveOnlyBlobsWhoseBytesMatchTheirNames) {
  join_receiver();
  const std::string big = pattern(3 * 1024 * 1024 + 17);
  write_file(sender_.home() / "big.bin", big);
  write_file(sender_.home() / "other.bin", pattern(700 * 1024));
  // Two sends of the same files at once on one data folder.
  int send_a = -1, send_b = -1;
  const int sa = sender_.spawn({"send", "big.bin", "other.bin"}, send_a);
  const int sb = sender_.spawn({"send", "other.bin", "big.bin"}, send_b);
  EXPECT_EQ(wait_child(sa, send_a, 60s).status, 0);
  EXPECT_EQ(wait_child(sb, send_b, 60s).status, 0);
  expect_blobs_match_their_names(sender_.data_dir() / "blobs");
  EXPECT_EQ(names_in(sender_.data_dir() / "blobs").size(), 2u);

  // Every raw chunk answer is held back, so both downloads are under way together.
  relay_.set_route_delay("GET", BINARY_ROUTE, 15ms);
  int out_a = -1, out_b = -1;
  const int a = receiver_.spawn({"pull", "--json"}, out_a);
  const int b = receiver_.spawn({"pull", "--json"}, out_b);
  const RunResult ran_a = wait_child(a, out_a, 60s);
  const RunResult ran_b = wait_child(b, out_b, 60s);
  EXPECT_EQ(ran_a.status, 0) << ran_a.out;
  EXPECT_EQ(ran_b.status, 0) << ran_b.out;

  expect_blobs_match_their_names(receiver_.data_dir() / "blobs");
  EXPECT_EQ(names_in(receiver_.data_dir() / "blobs").size(), 2u);
  EXPECT_EQ(listed(receiver_).size(), 2u);
  EXPECT_EQ(names_in(receiver_.data_dir() / "staging"), std::vector<std::string>{});
}

TEST_F(SyncFaultsTest, AKilledPullLeavesNothingTheNextStartKeeps) {
  join_receiver();
  const std::string big = pattern(2 * 1024 * 1024);
  write_file(sender_.home() / "big.bin", big);
  ASSERT_EQ(sender_.run({"send", "big.bin"}).status, 0);

  relay_.set_route_delay("GET", BINARY_ROUTE, 50ms);
  int out = -1;
  const int pid = receiver_.spawn({"pull"}, out);
  const fs::path staging = receiver_.data_dir() / "staging";
  bool partial_seen = false;
  for (int i = 0; i < 400 && !partial_seen; ++i) {
    std::this_thread::sleep_for(10ms);
    for (const auto& name : names_in(staging)) partial_seen |= name.ends_with(".part");
  }
  ASSERT_TRUE(partial_seen);
  ::kill(pid, SIGKILL);
  wait_child(pid, out, 5s);
  relay_.set_route_delay("GET", BINARY_ROUTE, 0ms);

  ASSERT_EQ(receiver_.run({"status", "--json"}).status, 0);
  EXPECT_EQ(names_in(staging), std::vector<std::string>{});
  const auto pulled = receiver_.run({"pull", "--json"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(read_file(receiver_.data_dir() / "blobs" / (util::sha256_hex(big) + ".bin")), big);
}

TEST_F(SyncFaultsTest, APeerDateOutsideFourDigitYearsNeverReachesTheStore) {
  join_receiver();
  ASSERT_EQ(sender_.run({"send-text", "kept"}).status, 0);
  ASSERT_EQ(receiver_.run({"pull"}).status, 0);
  for (const char* date : {"0000-01-01T00:00:00+01:00", "9999-12-31T23:59:59-00:01"}) {
    relay_.put_item(token_, Json{{"id", "odd-date"},
                                 {"type", "text"},
                                 {"device_id", "phone-1"},
                                 {"updated_at", date},
                                 {"text_content", "from year -1 or 10000"}});
    const auto pulled = receiver_.run({"pull"});
    EXPECT_EQ(pulled.status, 1) << date;
    // Left out with a warning; the rest of the answer is still read.
    EXPECT_EQ(pulled.err,
              "[warn] Could not fetch odd-date: the relay's record of it cannot be read\n"
              "Ferrylo CLI error: 1 of 1 new item could not be fetched\n")
        << date;
    const json items = listed(receiver_);
    ASSERT_FALSE(items.empty()) << date;
    for (const auto& item : items) EXPECT_NE(item["id"], "odd-date") << date;
    EXPECT_EQ(receiver_.run({"status"}).status, 0) << date;
    EXPECT_EQ(receiver_.run({"send-text", "still works"}).status, 0) << date;
  }
}

}  // namespace
}  // namespace ferrylo::e2e
