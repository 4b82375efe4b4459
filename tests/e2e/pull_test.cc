// `pull` through the real binary against the loopback relay.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e/harness.h"
#include "e2e/tmux_pane.h"
#include "relay/loopback_relay.h"
#include "util/base64.h"
#include "util/sha256.h"

namespace ferrylo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_relay::Json;

Json relay_item(const std::string& id, const std::string& type, const std::string& updated_at) {
  return Json{{"id", id}, {"type", type}, {"device_id", "phone-1"}, {"updated_at", updated_at}};
}

Json text_item(const std::string& id, const std::string& text,
               const std::string& updated_at = "2025-01-02T03:04:05Z") {
  Json item = relay_item(id, "text", updated_at);
  item["text_content"] = text;
  return item;
}

Json tombstone(const std::string& id) {
  Json item = relay_item(id, "text", "2025-02-01T00:00:00Z");
  item["deleted"] = true;
  return item;
}

size_t files_in(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_.set_env("FERRYLO_API_BASE_URL", relay_.base_url());
    const auto status = sb_.run({"status", "--json"});
    ASSERT_EQ(status.status, 0) << status.err;
    token_ = json::parse(status.out)["pair_token"];
  }

  json pull_json() {
    const auto ran = sb_.run({"pull", "--json"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    return ran.status == 0 ? json::parse(ran.out) : json();
  }

  // A file the relay holds in chunks, listed without inline bytes.
  Json chunked_file(const std::string& id, const std::string& name, const std::string& bytes) {
    relay_.put_blob(token_, id, "2025-01-02T03:04:05Z", bytes);
    Json item = relay_item(id, "file", "2025-01-02T03:04:05Z");
    item["name"] = name;
    item["mime_type"] = "application/octet-stream";
    item["size_bytes"] = bytes.size();
    item["sha256"] = util::sha256_hex(bytes);
    return item;
  }

  test_relay::LoopbackRelay relay_{[] {
    test_relay::RelayOptions options;
    options.download_chunk_size = 1000;
    return options;
  }()};
  Sandbox sb_;
  std::string token_;
};

TEST_F(PullTest, StoresNewItemsSkipsKnownOnesAndAppliesDeletions) {
  std::string file_bytes(4500, '\0');
  for (size_t i = 0; i < file_bytes.size(); ++i) file_bytes[i] = static_cast<char>(i * 7);
  const std::string image_bytes = "\x89PNG\r\n\x1a\n tiny image";

  Json image = relay_item("img-1", "image", "2025-01-02T03:04:06Z");
  image["name"] = "dot.png";
  image["mime_type"] = "image/png";
  image["size_bytes"] = image_bytes.size();
  image["bytes_b64"] = util::base64_encode(image_bytes);
  relay_.put_item(token_, text_item("note-1", "hello from the phone"));
  relay_.put_item(token_, image);
  relay_.put_item(token_, chunked_file("file-1", "data.bin", file_bytes));
  relay_.put_item(token_, tombstone("never-here"));

  const json first = pull_json();
  EXPECT_EQ(first["imported_count"], 3);
  EXPECT_EQ(first["deleted_count"], 0);
  EXPECT_EQ(first["deleted_items"], json::array());
  ASSERT_EQ(first["imported_items"].size(), 3u);
  EXPECT_EQ(first["imported_items"][0]["id"], "note-1");
  EXPECT_EQ(first["imported_items"][1]["type"], "image");
  const json& file = first["imported_items"][2];
  EXPECT_EQ(file, (json{{"id", "file-1"},
                        {"mime_type", "application/octet-stream"},
                        {"name", "data.bin"},
                        {"sha256", util::sha256_hex(file_bytes)},
                        {"size_bytes", file_bytes.size()},
                        {"type", "file"},
                        {"updated_at", "2025-01-02T03:04:05Z"}}));
  EXPECT_EQ(read_file(sb_.data_dir() / "blobs" / (util::sha256_hex(file_bytes) + ".bin")),
            file_bytes);
  EXPECT_EQ(read_file(sb_.data_dir() / "blobs" / (util::sha256_hex(image_bytes) + ".png")),
            image_bytes);
  EXPECT_EQ(relay_.requests("GET", "/v1/relay/blob/chunk-binary").size(), 4u);
  EXPECT_EQ(files_in(sb_.data_dir() / "staging"), 0u);

  // A known id is never changed by a pull, whatever the relay now says about it.
  relay_.put_item(token_, text_item("note-1", "changed", "2026-01-01T00:00:00Z"));
  const auto again = sb_.run({"pull"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out,
            "[info] Nothing new to pull. Your CLI cache is already current.\n"
            "[info] Leave 'ferrylo-cli status --watch' running if you want a live session view.\n");
  const json listed = json::parse(sb_.run({"list", "--json"}).out);
  ASSERT_EQ(listed["items"].size(), 3u);
  for (const auto& item : listed["items"]) {
    if (item["id"] == "note-1") {
      EXPECT_EQ(item["text_content"], "hello from the phone");
    }
  }

  relay_.put_item(token_, tombstone("file-1"));
  const auto removed = sb_.run({"pull"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "[ok] Pull complete\n" + field_row("Imported", "0") +
                             field_row("Removed", "1") + field_row("Finished in", "0s") + "\n");
  EXPECT_FALSE(fs::exists(sb_.data_dir() / "blobs" / (util::sha256_hex(file_bytes) + ".bin")));
}

TEST_F(PullTest, AnItemThatCannotBeFetchedIsWarnedAboutAndTheRestArrive) {
  relay_.put_item(token_, text_item("a", "first"));
  Json broken = chunked_file("b", "b.bin", "0123456789");
  broken["size_bytes"] = 11;
  relay_.put_item(token_, broken);
  relay_.put_item(token_, text_item("c", "after the broken one"));

  // The one object says what arrived and what did not; the warnings and the error follow.
  const auto ran = sb_.run({"pull", "--json"});
  EXPECT_EQ(ran.status, 1);
  const json reported = json::parse(ran.out);
  EXPECT_EQ(reported["ok"], false);
  EXPECT_EQ(reported["imported_count"], 2);
  ASSERT_EQ(reported["imported_items"].size(), 2u);
  EXPECT_EQ(reported["imported_items"][1]["id"], "c");
  EXPECT_EQ(reported["deleted_count"], 0);
  EXPECT_EQ(reported["failed_items"],
            json::parse(R"([{"error":"Direct transfer size mismatch for item b","id":"b",)"
                        R"("name":"b.bin"}])"));
  EXPECT_EQ(ran.err,
            "[warn] Could not fetch b.bin (b): Direct transfer size mismatch for item b\n"
            "Ferrylo CLI error: 1 of 3 new items could not be fetched\n");
  const json listed = json::parse(sb_.run({"list", "--json"}).out);
  ASSERT_EQ(listed["items"].size(), 2u);
  EXPECT_EQ(files_in(sb_.data_dir() / "staging"), 0u);
  EXPECT_EQ(files_in(sb_.data_dir() / "blobs"), 0u);

  // Not stored, so the next pull tries it again.
  broken["size_bytes"] = 10;
  relay_.put_item(token_, broken);
  const json again = pull_json();
  EXPECT_EQ(again["imported_count"], 1);
  EXPECT_EQ(again["imported_items"][0]["id"], "b");

  // A record whose bytes the relay lacks (a peer that published it before sending them).
  Json early = relay_item("m", "file", "2025-01-02T03:04:07Z");
  early["name"] = "m.bin";
  early["size_bytes"] = 3;
  relay_.put_item(token_, early);
  const auto lacking = sb_.run({"pull"});
  EXPECT_EQ(lacking.status, 1);
  EXPECT_EQ(lacking.err,
            "[warn] Could not fetch m.bin (m): relay answered HTTP 404: no blob for item m. The "
            "relay holds no bytes for it "
            "yet; the next pull fetches it once the device that has it has sent them.\n"
            "Ferrylo CLI error: 1 of 1 new item could not be fetched\n");
}

// A store failure part-way (here a file where the blobs folder should be, met by the download
// after two notes were stored): the error says what the pull kept and that the next pull
// fetches the rest, which it does.
TEST_F(PullTest, APassThatFailsAfterStoringSaysWhatItKept) {
  relay_.put_item(token_, text_item("n1", "first"));
  relay_.put_item(token_, text_item("n2", "second"));
  relay_.put_item(token_, chunked_file("f1", "f1.bin", "file bytes"));
  const fs::path blobs = sb_.data_dir() / "blobs";
  fs::remove_all(blobs);
  write_file(blobs, "in the way");
  const auto cut = sb_.run({"pull"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_TRUE(
      cut.err.ends_with("Not a directory. The pull stored 2 new items and "
                        "removed 0 before it stopped; the next pull fetches the rest.\n"))
      << cut.err;
  fs::remove(blobs);
  fs::create_directory(blobs);
  EXPECT_EQ(pull_json()["imported_count"], 1);
}

TEST_F(PullTest, RecordsThatCannotBeReadAreWarnedAboutAndTheRestArrive) {
  // The relay's list as a relay with damaged records might send it: a date beyond the supported
  // range (under an id that a terminal would take for a command, made safe though stderr here
  // is a pipe), a record without its type, one whose id is no string, and good items around
  // them.
  Json far_future = text_item("late\x1b[2J", "unreadable");
  far_future["updated_at"] = "99999-01-01T00:00:00Z";
  Json untyped = text_item("untyped", "no type");
  untyped.erase("type");
  Json numbered = text_item("x", "numeric id");
  numbered["id"] = 7;
  const Json answer{
      {"items",
       {text_item("first", "before"), far_future, untyped, numbered, text_item("last", "after")}}};
  relay_.add_fault(test_relay::FaultRule::respond("GET", "/v1/relay/pull", 200, answer.dump()));

  // What arrived is reported before the warnings.
  const auto ran = sb_.run({"pull"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "[ok] Pull complete\n" + field_row("Imported", "2") +
                         field_row("Removed", "0") + field_row("Finished in", "0s") + "\n");
  EXPECT_EQ(ran.err,
            "[warn] Could not fetch late\uFFFD[2J: the relay's record of it cannot be read\n"
            "[warn] Could not fetch untyped: the relay's record of it cannot be read\n"
            "[warn] Could not fetch item 4 of the relay's list: the relay's record of it cannot be "
            "read\n"
            "Ferrylo CLI error: 3 of 5 new items could not be fetched\n");
  const json listed = json::parse(sb_.run({"list", "--json"}).out);
  std::vector<std::string> ids;
  for (const auto& item : listed["items"]) ids.push_back(item["id"]);
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "last"}));

  // A record without a readable id or name has null in their place.
  relay_.add_fault(test_relay::FaultRule::respond("GET", "/v1/relay/pull", 200, answer.dump()));
  const auto as_json = sb_.run({"pull", "--json"});
  EXPECT_EQ(as_json.status, 1);
  const json failed = json::parse(as_json.out)["failed_items"];
  ASSERT_EQ(failed.size(), 3u) << as_json.out;
  EXPECT_EQ(failed[0]["id"], "late\x1b[2J");
  EXPECT_EQ(failed[2], (json{{"error", "the relay's record of it cannot be read"},
                             {"id", nullptr},
                             {"name", nullptr}}));

  // The answer as a whole must still have its shape.
  for (const char* body : {R"({"items":{}})", R"([])", R"({"items":[],"items":[]})"}) {
    relay_.add_fault(test_relay::FaultRule::respond("GET", "/v1/relay/pull", 200, body));
    const auto whole = sb_.run({"pull"});
    EXPECT_EQ(whole.status, 1) << body;
    EXPECT_EQ(whole.err, "Ferrylo CLI error: invalid response payload\n") << body;
  }
}

TEST_F(PullTest, OnATerminalAWarningNeverJoinsTheProgressLine) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  std::string bytes(5000, 'q');
  relay_.put_item(token_, chunked_file("f-1", "broken.bin", bytes));
  // Chunks 0 to 2 are drawn, then the item fails.
  relay_.add_fault(test_relay::FaultRule::respond("GET", "/v1/relay/blob/chunk-binary", 404)
                       .when("chunkIndex", "3"));
  TmuxPane pane(sb_, relay_.base_url(), 160, 20,
                std::string(FERRYLO_CLI_BINARY) + " pull; echo \"exit=$?\"");
  ASSERT_TRUE(pane.started());
  const std::string screen = pane.wait_for_text("exit=1");
  EXPECT_TRUE(has(screen, "\n[warn] Could not fetch broken.bin (f-1): ")) << screen;
  EXPECT_TRUE(has(screen, "[info] pull downloading broken.bin")) << screen;
  EXPECT_TRUE(has(screen, "[ok] Pull complete")) << screen;
}

// The progress line of a download in twenty chunks, redrawn at each, stays one row of the screen
// on a common width and on a narrow one: it never wraps.
TEST_F(PullTest, OnATerminalTheProgressLineStaysOneRowAtAnyWidth) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  for (const uint16_t width : {80, 20}) {
    const std::string name = "a-long-name-for-a-file-" + std::to_string(width) + ".bin";
    relay_.put_item(token_, chunked_file(name, name, std::string(20'000, 'w')));
    TmuxPane pane(sb_, relay_.base_url(), width, 40,
                  std::string(FERRYLO_CLI_BINARY) + " pull; echo \"exit=$?\"");
    ASSERT_TRUE(pane.started());
    const std::string screen = pane.wait_for_text("exit=0");
    ASSERT_TRUE(has(screen, "exit=0")) << screen;
    size_t rows = 0;
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);) rows += line.starts_with("[info] pull ");
    EXPECT_EQ(rows, 1u) << width << " columns:\n" << screen;
  }
}

TEST_F(PullTest, AnItemOlderThanTheNewest500IsNeitherOverwrittenNorMissedWhenDeleted) {
  // 501 notes, "old" the oldest of them, so outside the local item list.
  relay_.put_item(token_, text_item("old", "the original", "2020-01-01T00:00:00Z"));
  for (int i = 0; i < 500; ++i) {
    relay_.put_item(token_, text_item(fmt::format("n{:03}", i), "x",
                                      fmt::format("2025-01-01T00:{:02}:{:02}Z", i / 60, i % 60)));
  }
  EXPECT_EQ(pull_json()["imported_count"], 501);
  const fs::path notes = sb_.data_dir() / "notes";
  ASSERT_EQ(files_in(notes), 501u);

  relay_.put_item(token_, text_item("old", "overwritten", "2020-01-01T00:00:00Z"));
  EXPECT_EQ(pull_json()["imported_count"], 0);
  EXPECT_EQ(files_in(notes), 501u) << "no second note for the known id";

  relay_.put_item(token_, tombstone("old"));
  const json deleted = pull_json();
  EXPECT_EQ(deleted["deleted_items"], json::array({"old"}));
  EXPECT_EQ(files_in(notes), 500u);
}

}  // namespace
}  // namespace ferrylo::e2e
