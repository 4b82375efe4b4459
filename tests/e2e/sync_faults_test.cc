// Hand-offs that used to get stuck or go silently wrong: empty files, blobs the relay lacks,
// the push cap, several processes on one data folder, killed runs and dates at the calendar's
// ends. Real binaries against the loopback relay.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/harness.h"
#include "relay/loopback_relay.h"
#include "util/sha256.h"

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
  // One note larger than the whole body.
  const auto note = sender_.run({"send-text", "--json"}, std::string(491'000, 'x'));
  EXPECT_EQ(note.status, 1);
  const json stored = listed(sender_);
  ASSERT_EQ(stored.size(), 1u);
  const std::string id = stored[0]["id"];
  EXPECT_EQ(note.err, fmt::format("Ferrylo CLI error: Item Pasted text ({}) was left out of the "
                                  "relay push: its record does not fit the 480 KB push body. It "
                                  "stays stored on this device only.\n",
                                  id));
  // The JSON object comes all the same, saying what was not shared.
  const json out = json::parse(note.out);
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["item"]["id"], id);
  EXPECT_EQ(out["not_shared"],
            json::parse(fmt::format(R"([{{"id":"{}","name":"Pasted text","reason":"its record )"
                                    R"(does not fit the 480 KB push body"}}])",
                                    id)));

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
  EXPECT_EQ(listed(sender_).size(), 500u);  // the newest 500 of 501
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
