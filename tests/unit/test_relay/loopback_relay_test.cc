#include "relay/loopback_relay.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string>
#include <thread>

#include "relay/relay_text.h"

namespace ferrylo::test_relay {
namespace {

using namespace std::chrono_literals;

// The target and push helpers below write this token. Tests that need a second, separate set of
// devices, items or blobs spell out another one.
constexpr const char* kToken = "tok-1";
// Query strings carry the "+00:00" form, push bodies the "Z" form of the same instant.
constexpr const char* kStamp = "2025-01-02T03:04:05.120+00:00";
constexpr const char* kStampZ = "2025-01-02T03:04:05.120Z";

// Builds a complete live text record, or a tombstone with null text and state "revoked". Tests
// that need a file record start from this one and overwrite type, size_bytes, sha256 and
// text_content. The pull test compares dumps as text, so the key order set here has to survive the
// relay too.
Json item(const std::string& id, const std::string& updated_at, bool deleted = false) {
  return {{"id", id},
          {"type", "text"},
          {"name", nullptr},
          {"mime_type", nullptr},
          {"size_bytes", nullptr},
          {"sha256", nullptr},
          {"updated_at", updated_at},
          {"device_id", "dev-a"},
          {"text_content", deleted ? Json(nullptr) : Json("note " + id)},
          {"bytes_b64", nullptr},
          {"deleted", deleted},
          {"halvex_equation", nullptr},
          {"halvex_metadata", nullptr},
          {"source_context", nullptr},
          {"semantic_context", nullptr},
          {"suggested_actions", Json::array()},
          {"intent_state", deleted ? "revoked" : "captured"},
          {"trust_context", nullptr}};
}

// Standard Base64 with padding, as the relay writes it; the test's own reader.
std::string base64_decode(const std::string& text) {
  // A character's position in this string is its 6-bit value. The input is expected to hold
  // nothing else before the '=' padding, as the lookup has no branch for other characters.
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Unsigned, so the bits of bytes already written simply shift out at the top; just the lowest
  // `held` bits are still waiting to be written.
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    if (c == '=') break;
    bits = bits << 6 | static_cast<std::uint32_t>(alphabet.find(c));
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>(bits >> held & 0xff));
    }
  }
  // Up to 4 bits may be left in `held`; they are filler from the encoding and are dropped.
  return out;
}

std::string upper(std::string text) {
  // std::toupper is undefined for negative values other than EOF, and char may be signed, hence
  // the step through unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Target of one raw chunk upload from dev-a; index counts from 0. size_bytes is fixed at 10
// whatever the test sends, and the relay takes a blob as whole by its chunk count: the fault test
// below uploads "x" and "y" as 2 chunks and reads back "xy".
std::string push_binary_target(const std::string& item_id, std::uint64_t total, std::uint64_t index,
                               const std::string& updated_at = kStamp) {
  // updated_at goes in unescaped, '+' included. That works because the fixture's client does not
  // encode targets and the relay does not read '+' as a space.
  return fmt::format(
      "/v1/relay/blob/push-binary?token={}&deviceId=dev-a&itemId={}&updated_at={}"
      "&mime_type=application/octet-stream&size_bytes=10&totalChunks={}&chunkIndex={}",
      kToken, item_id, updated_at, total, index);
}

// The chunk count is part of the question: held chunks are reported as ranges just for the plan
// they were cut by. Device and size match those of push_binary_target.
std::string status_target(const std::string& item_id, std::uint64_t total,
                          const std::string& updated_at = kStamp) {
  return fmt::format(
      "/v1/relay/blob/status?token={}&deviceId=dev-a&itemId={}&updated_at={}&totalChunks={}"
      "&size_bytes=10",
      kToken, item_id, updated_at, total);
}

// Gives each test a new relay and a client tied to its port, so items, blobs, faults and the
// request log start empty.
class RelayTest : public ::testing::Test {
 protected:
  // Derived fixtures pass options here because the relay is already running when their own
  // constructor bodies begin; no argument means the relay's defaults.
  explicit RelayTest(RelayOptions options = {})
      : relay_(std::move(options)), client_("127.0.0.1", relay_.port()) {
    // Query values go out unescaped, as the client sends them; httplib would write '+' as %2B.
    client_.set_url_encode(false);
  }

  // The Result is false when no answer came, and must be tested before its status is read. True
  // says nothing about the status, which is a check of its own.
  httplib::Result post_json(const std::string& path, const Json& body) {
    return client_.Post(path.c_str(), body.dump(), "application/json");
  }
  httplib::Result post_bytes(const std::string& target, const std::string& bytes) {
    return client_.Post(target.c_str(), bytes, "application/octet-stream");
  }
  httplib::Result get(const std::string& target) { return client_.Get(target.c_str()); }
  // For requests expected to succeed. It uses EXPECT because gtest's ASSERT macros return without
  // a value and so cannot stand in a function that returns one. With no answer the caller gets
  // null; a body that is not JSON gives a discarded value instead of an exception.
  Json get_json(const std::string& target) {
    auto res = get(target);
    EXPECT_TRUE(res) << target;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << target << ": " << res->body;
    return Json::parse(res->body, nullptr, false);
  }
  Json register_device(const std::string& token, const std::string& device_id,
                       std::optional<std::string> transport = std::nullopt) {
    Json body = {{"token", token},
                 {"deviceId", device_id},
                 {"deviceType", "desktop"},
                 {"label", "Ferrylo CLI"}};
    // Without a preference the key is left out of the body, not sent as null.
    if (transport) body["transportPreference"] = *transport;
    auto res = post_json("/v1/pair/register", body);
    EXPECT_TRUE(res && res->status == 200);
    return res ? Json::parse(res->body, nullptr, false) : Json();
  }
  // Asks as dev-b, the other side of the dev-a that push() sends as.
  Json pull() { return get_json(fmt::format("/v1/relay/pull?token={}&deviceId=dev-b", kToken)); }
  // Sends the items in the given order as one snapshot. The order counts when two of them share an
  // id, as the record rule tests rely on.
  httplib::Result push(const std::vector<Json>& items) {
    return post_json("/v1/relay/push",
                     {{"token", kToken}, {"deviceId", "dev-a"}, {"items", items}});
  }
  // The whole blob a download of the item gets now, by the two download routes; none when a
  // chunk is refused.
  std::optional<std::string> download(const std::string& item_id) {
    // Names no updated_at, so the relay has to choose which held version to serve. The string ends
    // in "chunkIndex=" so that each request just appends its number.
    const std::string query =
        fmt::format("token={}&deviceId=dev-b&itemId={}&chunkIndex=", kToken, item_id);
    // Chunk 0 goes by the JSON route because that answer also carries totalChunks, which the raw
    // route does not give here.
    auto first = get("/v1/relay/blob/chunk?" + query + "0");
    if (!first || first->status != 200) return std::nullopt;
    const Json j = Json::parse(first->body, nullptr, false);
    std::string bytes = base64_decode(j["bytes_b64"].get<std::string>());
    // Starts at 1, as chunk 0 is already in `bytes`; a blob of one chunk skips the loop. A refusal
    // halfway discards what was gathered, so a caller never takes part of a blob for the whole.
    for (std::uint64_t k = 1; k < j["totalChunks"].get<std::uint64_t>(); ++k) {
      auto res = get("/v1/relay/blob/chunk-binary?" + query + std::to_string(k));
      if (!res || res->status != 200) return std::nullopt;
      bytes += res->body;
    }
    return bytes;
  }

  // Declared before client_ because members are built in this order and the client needs the port
  // of a relay that is already up.
  LoopbackRelay relay_;
  httplib::Client client_;
};

// A token counts as paired from its second device on: one device gives false, two give true.
// Registering dev-a again updates its transport but leaves it first in the list, and the device of
// the other token is not counted.
TEST_F(RelayTest, RegistrationCountsTheDevicesOfOneToken) {
  Json first = register_device(kToken, "dev-a");
  EXPECT_EQ(first["pairedDeviceCount"], 1);
  EXPECT_EQ(first["paired"], false);

  register_device(kToken, "dev-b", "relay");
  register_device("other-token", "dev-c");
  Json again = register_device(kToken, "dev-a", "p2p");  // the same device counts once

  EXPECT_EQ(again["pairedDeviceCount"], 2);
  EXPECT_EQ(again["paired"], true);
  EXPECT_EQ(again["itemCount"], 0);
  // ASSERT rather than EXPECT, since the lines below index into the array.
  ASSERT_EQ(again["devices"].size(), 2u);
  const Json& a = again["devices"][0];
  EXPECT_EQ(a["deviceId"], "dev-a");
  EXPECT_EQ(a["deviceType"], "desktop");
  EXPECT_EQ(a["label"], "Ferrylo CLI");
  EXPECT_EQ(a["transportPreference"], "p2p");
  EXPECT_TRUE(a["lastSeenAt"].is_number_integer());
  // 1.6e12 milliseconds lies in the year 2020. A time in seconds would be about a thousand times
  // smaller and fail here.
  EXPECT_GT(a["lastSeenAt"].get<std::int64_t>(), 1'600'000'000'000);  // milliseconds
  EXPECT_EQ(again["devices"][1]["transportPreference"], "relay");

  auto devices = relay_.devices(kToken);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].device_id, "dev-b");
  EXPECT_EQ(relay_.devices("other-token").size(), 1u);
}

// Each refusal must carry both the status and a JSON object with an "error" string, so the client
// has something to show. The table covers bad JSON, missing or mistyped fields, content types, a
// chunk index of 2 where 2 chunks allow 0 and 1, and unknown routes and methods.
TEST_F(RelayTest, RefusesMalformedRequestsWithAnErrorString) {
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    const char* content_type;
    int status;
  };
  const Case cases[] = {
      {"register, not JSON", "POST", "/v1/pair/register", "{", "application/json", 400},
      {"register, no deviceId", "POST", "/v1/pair/register",
       R"({"token":"t","deviceType":"desktop","label":"x"})", "application/json", 400},
      {"register, numeric transport", "POST", "/v1/pair/register",
       R"({"token":"t","deviceId":"d","deviceType":"desktop","label":"x","transportPreference":1})",
       "application/json", 400},
      {"register, text/plain", "POST", "/v1/pair/register",
       R"({"token":"t","deviceId":"d","deviceType":"desktop","label":"x"})", "text/plain", 415},
      {"push, item without device_id", "POST", "/v1/relay/push",
       R"({"token":"t","deviceId":"d","items":[{"id":"x","type":"text","updated_at":"2025-01-01T00:00:00Z"}]})",
       "application/json", 400},
      {"pull, no deviceId", "GET", "/v1/relay/pull?token=t", "", "", 400},
      {"chunk push, index past the count", "POST", push_binary_target("i", 2, 2), "x",
       "application/octet-stream", 400},
      {"chunk push, JSON content type", "POST", push_binary_target("i", 2, 0), "x",
       "application/json", 415},
      {"chunk of an unknown item", "GET",
       "/v1/relay/blob/chunk?token=t&deviceId=d&itemId=no&chunkIndex=0", "", "", 404},
      {"wrong method", "GET", "/v1/relay/push", "", "", 405},
      {"unknown route", "GET", "/v1/relay/pul", "", "", 404},
  };
  for (const Case& c : cases) {
    // The method is a char pointer, so it is turned into a string first; comparing it with the
    // literal directly would compare addresses.
    auto res = std::string(c.method) == "GET"
                   ? client_.Get(c.target.c_str())
                   : client_.Post(c.target.c_str(), c.body, c.content_type);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    // Parsing without exceptions lets a body that is not JSON fail the next check under its case
    // name instead of ending the test.
    Json body = Json::parse(res->body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body["error"].is_string()) << c.name << ": " << res->body;
  }
  // The refused push in the table used token "t", so its item would show up here if the snapshot
  // had been stored before it was checked.
  EXPECT_TRUE(relay_.items("t").empty()) << "a refused snapshot stores nothing";
}

// A live record and a tombstone are pushed in one snapshot, then read back by another device, the
// registration's item count and the relay's own accessor.
TEST_F(RelayTest, PushedItemsComeBackFromPullAsPushed) {
  Json body = {{"token", kToken},
               {"deviceId", "dev-a"},
               {"items", {item("x", kStampZ), item("y", "2025-01-01T00:00:00Z", true)}}};
  auto res = post_json("/v1/relay/push", body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Pins no more than that a push is answered by a JSON object, whatever its fields.
  EXPECT_TRUE(Json::parse(res->body, nullptr, false).is_object());

  Json pulled = pull();
  ASSERT_EQ(pulled["items"].size(), 2u);
  // Key order and values survive, tombstones included.
  EXPECT_EQ(pulled["items"][0].dump(), item("x", kStampZ).dump());
  EXPECT_EQ(pulled["items"][1]["deleted"], true);
  EXPECT_EQ(register_device(kToken, "dev-b")["itemCount"], 2);

  // An empty snapshot is accepted and changes nothing.
  res = post_json("/v1/relay/push",
                  {{"token", kToken}, {"deviceId", "dev-a"}, {"items", Json::array()}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Still two: a snapshot lists records to merge, so items missing from it are not removed.
  EXPECT_EQ(relay_.items(kToken).size(), 2u);
}

// The held record is planted directly and the incoming one pushed, so just the push is under test.
// In the third case 05:04:04+02:00 is 03:04:04Z, one second before the held 03:04:05Z, though it
// looks later as text. A held time that cannot be read gives way to a readable one.
TEST_F(RelayTest, MergeKeepsTheNewerRecordOfAnItem) {
  struct Case {
    const char* held;
    const char* incoming;
    bool replaces;
  };
  // Compared as instants: "05Z" sorts after "05.5Z" as text but is earlier.
  const Case cases[] = {
      {"2025-01-02T03:04:05.500Z", "2025-01-02T03:04:05Z", false},
      {"2025-01-02T03:04:05Z", "2025-01-02T03:04:05.000001Z", true},
      {"2025-01-02T03:04:05Z", "2025-01-02T05:04:04+02:00", false},
      {"2025-01-02T03:04:05Z", "2025-01-02T03:04:05+00:00", true},  // equal: the later push
      {"not a time", "2020-01-01T00:00:00Z", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new id per case keeps the cases apart and puts the case's record at the end of the list,
    // where back() finds it.
    std::string id = fmt::format("item-{}", n++);
    relay_.put_item(kToken, item(id, c.held));
    auto res = post_json(
        "/v1/relay/push",
        {{"token", kToken}, {"deviceId", "dev-a"}, {"items", {item(id, c.incoming, true)}}});
    ASSERT_TRUE(res && res->status == 200);
    auto items = relay_.items(kToken);
    // The stamp tells which record was kept, so the two of a case must differ as text even when
    // they are the same instant, as "05Z" and "05+00:00" do.
    EXPECT_EQ(items.back()["updated_at"], c.replaces ? c.incoming : c.held)
        << c.held << " then " << c.incoming;
  }
}

// Uploads chunks 3, 0 and 1 of 5, asks what is held, then sends 4 and 2 and expects the bytes in
// index order.
TEST_F(RelayTest, ChunksArriveInAnyOrderAndAreReassembled) {
  const std::string chunks[] = {"ab", "cd", "ef", "gh", "ij"};
  for (int index : {3, 0, 1}) {
    auto res = post_bytes(push_binary_target("blob-1", 5, index), chunks[index]);
    ASSERT_TRUE(res && res->status == 200);
  }
  // Range ends are inclusive: with 0, 1 and 3 held the ranges are 0 to 1 and 3 to 3, which leaves
  // 2 and 4 to send.
  Json status = get_json(status_target("blob-1", 5));
  EXPECT_EQ(status.dump(),
            R"({"resumable":true,"receivedRanges":[{"start":0,"end":1},{"start":3,"end":3}]})");
  // No bytes are handed out while chunks 2 and 4 are missing, not even the part already held.
  EXPECT_FALSE(relay_.blob_bytes(kToken, "blob-1"));

  // Another chunk count is another plan: nothing held is of use to it.
  EXPECT_EQ(get_json(status_target("blob-1", 4)).dump(),
            R"({"resumable":false,"receivedRanges":[]})");
  // An item with nothing held is resumable with no ranges, unlike the changed chunk count above,
  // which is not resumable.
  EXPECT_EQ(get_json(status_target("blob-2", 5)).dump(),
            R"({"resumable":true,"receivedRanges":[]})");

  for (int index : {4, 2})
    ASSERT_TRUE(post_bytes(push_binary_target("blob-1", 5, index), chunks[index]));
  EXPECT_EQ(relay_.blob_bytes(kToken, "blob-1"), "abcdefghij");
  // The query's "+00:00" and the JSON's "Z" name the same blob.
  EXPECT_EQ(relay_.blob_bytes(kToken, "blob-1", kStampZ), "abcdefghij");
  auto info = relay_.blob(kToken, "blob-1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->updated_at, kStamp) << "'+' must survive the query";
  // Listed by index, though the chunks came as 3, 0, 1, 4, 2.
  EXPECT_EQ(info->received, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(info->digest, sha256_hex("abcdefghij"));
  EXPECT_EQ(get_json(status_target("blob-1", 5))["receivedRanges"].dump(),
            R"([{"start":0,"end":4}])");
}

// A DELETE without updated_at takes each held version of the item, here two, and answers with
// their number. The blob of the other item must stay.
TEST_F(RelayTest, ABenchmarkCanDropTheBlobsItHasChecked) {
  relay_.put_blob(kToken, "big", kStamp, "bytes");
  relay_.put_blob(kToken, "big", "2024-01-01T00:00:00+00:00", "older");
  relay_.put_blob(kToken, "other", kStamp, "kept");
  const std::string target = fmt::format("/test/blob?token={}&itemId=big", kToken);
  auto dropped = client_.Delete(target.c_str());
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->status, 200);
  EXPECT_EQ(Json::parse(dropped->body)["dropped"], 2);
  EXPECT_FALSE(relay_.blob(kToken, "big"));
  // The same target answers 404 once nothing is left, while a method the route does not take gives
  // 405.
  EXPECT_EQ(get(target)->status, 404);
  EXPECT_EQ(relay_.blob_bytes(kToken, "other"), "kept");
  EXPECT_EQ(client_.Put(target.c_str(), "", "text/plain")->status, 405);
}

// 1000 bytes cut at 300 make four chunks of 300, 300, 300 and 100 bytes. The first is read by the
// JSON route, the rest raw, and joined they must equal the upload.
TEST_F(RelayTest, DownloadsAreCutAtTheChosenChunkSize) {
  std::string bytes;
  // The cast wraps, so the pattern repeats after 256 bytes and includes zero and high bytes. The
  // chunks start at 0, 44, 88 and 132 within that pattern, so chunks served twice or in the wrong
  // order would show in the joined bytes.
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7));
  relay_.put_item(kToken, item("pic", kStampZ));
  // The item's record picks its blob among the uploads of other versions.
  relay_.put_blob(kToken, "pic", kStamp, bytes);
  // Stored after the wanted version, so a relay that served the latest upload would fail the
  // comparison.
  relay_.put_blob(kToken, "pic", "2024-01-01T00:00:00+00:00", "older version");
  relay_.set_download_chunk_size(300);

  const std::string query = fmt::format("token={}&deviceId=dev-b&itemId=pic&chunkIndex=", kToken);
  Json first = get_json("/v1/relay/blob/chunk?" + query + "0");
  EXPECT_EQ(first["totalChunks"], 4);
  EXPECT_EQ(first["bytes_b64"], base64_encode(bytes.substr(0, 300)));
  std::string joined = bytes.substr(0, 300);
  for (int k = 1; k < 4; ++k) {
    auto res = get("/v1/relay/blob/chunk-binary?" + query + std::to_string(k));
    ASSERT_TRUE(res && res->status == 200) << k;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
    joined += res->body;
  }
  EXPECT_EQ(joined, bytes);
  // Valid indexes are 0 to 3; 4 is the first one past the end.
  auto past = get("/v1/relay/blob/chunk-binary?" + query + "4");
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status, 404);

  // An empty blob is one empty chunk.
  relay_.put_blob(kToken, "empty", kStamp, "");
  // No record was planted for this item: its blob alone is enough for a download.
  Json empty = get_json(
      fmt::format("/v1/relay/blob/chunk?token={}&deviceId=d&itemId=empty&chunkIndex=0", kToken));
  EXPECT_EQ(empty.dump(), R"({"totalChunks":1,"bytes_b64":""})");

  // The test route returns the named version in one piece, whatever the download chunk size.
  auto whole = get(fmt::format("/test/blob?token={}&itemId=pic&updated_at={}", kToken, kStamp));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, bytes);
}

// The preset holds ranges that overlap (0 to 2, 2 to 4), lie outside a plan of 3 chunks and run
// backwards (7 to 3). The relay must send them unsorted and unmerged, so that a client can be
// tested against odd answers.
TEST_F(RelayTest, PresetStatusIsAnsweredExactlyUntilCleared) {
  post_bytes(push_binary_target("blob-1", 3, 0), "a");
  relay_.preset_blob_status(kToken, "blob-1", BlobStatusPreset{false, {{0, 2}, {2, 4}, {7, 3}}});
  EXPECT_EQ(
      get_json(status_target("blob-1", 3)).dump(),
      R"({"resumable":false,"receivedRanges":[{"start":0,"end":2},{"start":2,"end":4},{"start":7,"end":3}]})");
  relay_.preset_blob_status(kToken, "blob-1", std::nullopt);
  // The preset changed the answer and not the blob: chunk 0, sent before it, is still what is
  // held.
  EXPECT_EQ(get_json(status_target("blob-1", 3))["receivedRanges"].dump(),
            R"([{"start":0,"end":0}])");
}

// The rule matches on method, path and the query value chunkIndex=1, and is spent after two
// matches. Requests that do not match pass and use none of its turns.
TEST_F(RelayTest, FaultRuleTakesTheNextMatchingRequestsOnly) {
  relay_.add_fault(
      FaultRule::respond("POST", "/v1/relay/blob/push-binary", 503, "", {{"Retry-After", "0"}})
          .when("chunkIndex", "1")
          .times(2));
  // Counts rules, not uses: one rule with two uses left is 1, and it drops to 0 when the last use
  // is taken.
  EXPECT_EQ(relay_.pending_faults(), 1u);

  auto other = post_bytes(push_binary_target("b", 2, 0), "x");  // chunk 0 does not match
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto res = post_bytes(push_binary_target("b", 2, 1), "y");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503) << attempt;
    EXPECT_EQ(res->get_header_value("Retry-After"), "0");
    EXPECT_EQ(res->body, "");
  }
  EXPECT_EQ(relay_.pending_faults(), 0u);
  EXPECT_FALSE(relay_.blob_bytes(kToken, "b")) << "a refused chunk is not stored";
  auto third = post_bytes(push_binary_target("b", 2, 1), "y");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
  // Chunk 0 was stored before the faults and chunk 1 on its third try; together they complete the
  // blob.
  EXPECT_EQ(relay_.blob_bytes(kToken, "b"), "xy");

  std::vector<int> statuses;
  // The log lists the refused requests too, in order of arrival, with the status the fault gave
  // them.
  for (const auto& r : relay_.requests("POST", "/v1/relay/blob/push-binary"))
    statuses.push_back(r.status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 503, 503, 200}));
}

// Each rule here serves for one request, so it is added just before the request it should break
// and is gone by the next.
TEST_F(RelayTest, FaultKindsBreakTheAnswerAsAsked) {
  relay_.put_blob(kToken, "pic", kStamp, std::string(100, 'z'));
  const std::string target = fmt::format(
      "/v1/relay/blob/chunk-binary?token={}&deviceId=d&itemId=pic&chunkIndex=0", kToken);

  relay_.add_fault(FaultRule::drop("GET", "/v1/relay/blob/chunk-binary"));
  EXPECT_FALSE(get(target)) << "dropped: no answer at all";
  relay_.add_fault(FaultRule::short_body("GET", "/v1/relay/blob/chunk-binary"));
  EXPECT_FALSE(get(target)) << "short: the body ends before its Content-Length";
  relay_.add_fault(
      FaultRule::respond("GET", "/v1/relay/blob/chunk-binary", 404, R"({"error":"gone"})"));
  auto refused = get(target);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(refused->body, R"({"error":"gone"})");

  relay_.add_fault(FaultRule::delayed("GET", "/v1/relay/blob/chunk-binary", 300ms));
  // Taken before the request goes out. Just the lower bound is checked, so a slow machine cannot
  // fail the test, and a steady clock is not moved by time changes.
  auto start = std::chrono::steady_clock::now();
  auto late = get(target);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, std::string(100, 'z'));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  auto log = relay_.requests();
  // Four requests over HTTP; planting the blob was a direct call and is not logged.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].status, 0) << "a dropped request is logged without a status";
}

TEST_F(RelayTest, AFaultRuleCanBeWithdrawnBeforeItsUsesRunOut) {
  // size_t(-1) is the largest count there is, so this rule does not run out within the test and
  // has to be removed by the handle add_fault returned.
  const auto refused =
      relay_.add_fault(FaultRule::respond("GET", "/v1/relay/pull", 503).times(std::size_t(-1)));
  relay_.add_fault(FaultRule::respond("GET", "/v1/relay/pull", 500));
  const std::string target = fmt::format("/v1/relay/pull?token={}&deviceId=d", kToken);
  EXPECT_EQ(get(target)->status, 503);
  EXPECT_EQ(get(target)->status, 503) << "the first rule holds until withdrawn";

  // True when the rule was still there, false the second time, so a caller can tell whether it
  // withdrew anything.
  EXPECT_TRUE(relay_.remove_fault(refused));
  EXPECT_FALSE(relay_.remove_fault(refused));
  EXPECT_EQ(get(target)->status, 500) << "the rule behind it takes over";
  // The 500 rule had a single use, taken by the request before, so the relay answers normally
  // again.
  EXPECT_EQ(get(target)->status, 200);
}

// A record is fetchable when a download of its id gets bytes of its size and digest.
TEST_F(RelayTest, NamesTheRecordsNoDownloadCouldFetch) {
  // Starts from a text item and turns it into one whose content must come as bytes. Size and
  // digest are passed in rather than computed, so that a case can state wrong ones.
  const auto record = [](const std::string& id, const std::string& type, Json size, Json sha,
                         Json inline_bytes = nullptr) {
    Json r = item(id, kStampZ);
    r["type"] = type;
    r["size_bytes"] = std::move(size);
    r["sha256"] = std::move(sha);
    r["text_content"] = nullptr;
    r["bytes_b64"] = std::move(inline_bytes);
    return r;
  };
  // Ten bytes, matching the size_bytes=10 that push_binary_target writes.
  const std::string bytes = "0123456789";
  const std::string digest = sha256_hex(bytes);
  struct Case {
    const char* name;
    Json record;
    bool upload;  // the whole blob, before the push
    bool fetchable;
  };
  const Case cases[] = {
      {"uploaded first", record("up", "file", 10, digest), true, true},
      {"digest in capitals", record("caps", "image", 10, upper(digest)), true, true},
      {"never uploaded", record("none", "file", 10, digest), false, false},
      {"other size", record("size", "file", 11, digest), true, false},
      {"other digest", record("sha", "file", 10, sha256_hex("else")), true, false},
      {"inline bytes", record("inline", "image", 10, digest, base64_encode(bytes)), false, true},
      {"empty", record("empty", "file", 0, sha256_hex("")), false, true},
      {"a note", item("note", kStampZ), false, true},
      {"a tombstone", item("gone", kStampZ, true), false, true},
  };
  // The upload comes before the push because the relay judges at the moment of the push whether
  // the record has its bytes. The upload is stamped kStamp and the record kStampZ, which name the
  // same version.
  for (const Case& c : cases) {
    const std::string id = c.record["id"];
    if (c.upload) {
      ASSERT_TRUE(post_bytes(push_binary_target(id, 1, 0), bytes)) << c.name;
    }
    ASSERT_TRUE(post_json("/v1/relay/push",
                          {{"token", kToken}, {"deviceId", "dev-a"}, {"items", {c.record}}}));
  }
  // In table order, which is also push order: "none", "size", "sha". Both accessors are compared
  // with this list, so they must keep that order.
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (!c.fetchable) expected.push_back(c.record["id"]);
  }
  EXPECT_EQ(relay_.unfetchable_items(kToken), expected);
  std::vector<std::string> unbacked;
  // Notes the pushes that came without matching bytes, while unfetchable_items looks at the
  // present state; the two agree until bytes arrive later.
  for (const auto& r : relay_.unbacked_pushes(kToken)) {
    EXPECT_EQ(r.device_id, "dev-a");
    EXPECT_EQ(r.updated_at, kStampZ);
    unbacked.push_back(r.item_id);
  }
  EXPECT_EQ(unbacked, expected);

  // Bytes that arrive later make the record fetchable; the push that came first stays named.
  ASSERT_TRUE(post_bytes(push_binary_target("none", 1, 0), bytes));
  EXPECT_EQ(relay_.unfetchable_items(kToken), (std::vector<std::string>{"size", "sha"}));
  EXPECT_EQ(relay_.unbacked_pushes(kToken).size(), 3u);
  // An older record that the relay does not take is no push of a record.
  Json older = record("never-held", "file", 10, digest);
  // The held record is dated 2030 and the pushed one 2020, so the push loses the merge and the
  // count of unbacked pushes stays at 3.
  relay_.put_item(kToken, item("never-held", "2030-01-01T00:00:00Z"));
  older["updated_at"] = "2020-01-01T00:00:00Z";
  ASSERT_TRUE(
      post_json("/v1/relay/push", {{"token", kToken}, {"deviceId", "dev-a"}, {"items", {older}}}));
  EXPECT_EQ(relay_.unbacked_pushes(kToken).size(), 3u);
}

// The log keeps the target exactly as sent and decodes query values on request: "%2F" becomes '/',
// "%41" becomes 'A', and '+' stays a plus. The item is planted under the decoded token, so a pull
// that finds it shows that routing decodes alike.
TEST_F(RelayTest, LogKeepsTheRawTargetAndDecodesQueryValues) {
  const std::string target = "/v1/relay/pull?token=a+b%2Fc&deviceId=d%41";
  relay_.put_item("a+b/c", item("x", kStampZ));
  Json pulled = get_json(target);
  ASSERT_EQ(pulled["items"].size(), 1u) << "token a+b%2Fc is a+b/c, '+' kept";

  ASSERT_TRUE(
      post_json("/v1/pair/register",
                {{"token", "t"}, {"deviceId", "d"}, {"deviceType", "desktop"}, {"label", "x"}}));
  auto log = relay_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, target);
  EXPECT_EQ(log[0].path, "/v1/relay/pull");
  EXPECT_EQ(log[0].query("token"), "a+b/c");
  EXPECT_EQ(log[0].query("deviceId"), "dA");
  EXPECT_EQ(log[0].status, 200);
  EXPECT_FALSE(log[0].header("REMOTE_ADDR")) << "httplib's own entries are not request headers";
  // Looked up in lower case, though httplib sends it as Content-Type: header names are matched
  // without regard to case.
  EXPECT_EQ(log[1].header("content-type"), "application/json");
  EXPECT_EQ(Json::parse(log[1].body)["deviceId"], "d");
}

// Runs the relay with its routes under "/api".
class PrefixedRelayTest : public RelayTest {
 protected:
  PrefixedRelayTest() : RelayTest(options()) {}
  // Static because it is called to build the argument of the base constructor, when there is no
  // complete object to call a member on. The other fixtures with options do the same.
  static RelayOptions options() {
    RelayOptions o;
    o.prefix = "/api";
    return o;
  }
};

// base_url() carries the prefix without a trailing slash, so a client adds paths that begin with
// one. A doubled slash is another path and gets 404.
TEST_F(PrefixedRelayTest, RoutesLiveUnderThePrefixOnly) {
  EXPECT_EQ(relay_.base_url(), fmt::format("http://127.0.0.1:{}/api", relay_.port()));
  struct Case {
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"/api/v1/relay/pull?token=t&deviceId=d", 200},
      {"/v1/relay/pull?token=t&deviceId=d", 404},
      {"/api//v1/relay/pull?token=t&deviceId=d", 404},  // a base ending in '/' is not mended
  };
  for (const Case& c : cases) {
    auto res = client_.Get(c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.target;
  }
  EXPECT_EQ(relay_.requests("GET", "/v1/relay/pull").size(), 1u);
  // Requests that match no route are logged as well, with the path as it was sent.
  EXPECT_EQ(relay_.requests().back().path, "/api//v1/relay/pull");
}

// Lowers the limit on request bodies to 1024 bytes so that a small upload can exceed it.
class SmallBodyRelayTest : public RelayTest {
 protected:
  SmallBodyRelayTest() : RelayTest(options()) {}
  static RelayOptions options() {
    RelayOptions o;
    o.max_body_bytes = 1024;
    return o;
  }
};

// 2048 bytes is twice the bound. The refusal must leave no trace of the blob, not even an entry
// without chunks.
TEST_F(SmallBodyRelayTest, RefusesBodiesPastTheBound) {
  auto res = post_bytes(push_binary_target("b", 1, 0), std::string(2048, 'x'));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_FALSE(relay_.blob(kToken, "b"));
}

// The relay is held by pointer so that the test can destroy it while a request is waiting. The
// answer is due after 60 s and the bound is 20 s, so passing means the delay was cut short rather
// than waited out.
TEST(LoopbackRelayStop, DoesNotWaitForADelayedAnswer) {
  auto relay = std::make_unique<LoopbackRelay>();
  relay->set_route_delay("GET", "/v1/relay/pull", 60s);
  // The port is copied into the thread, which must not reach for the relay while it is being
  // destroyed. Its client is its own, and the outcome of the call is ignored, since the stop may
  // break the connection.
  std::thread caller([port = relay->port()] {
    httplib::Client client("127.0.0.1", port);
    client.Get("/v1/relay/pull?token=t&deviceId=d");
  });
  while (relay->requests().empty()) std::this_thread::sleep_for(5ms);

  // The request is in the log by now, so the relay is stopped with an answer still owed.
  auto start = std::chrono::steady_clock::now();
  relay.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  caller.join();
}

// ---- Behaviours the wire leaves open, each a start option --------------------------------

class RecordRuleTest : public RelayTest, public ::testing::WithParamInterface<RecordRule> {
 protected:
  RecordRuleTest() : RelayTest(options()) {}
  static RelayOptions options() {
    RelayOptions o;
    // GetParam is static and gtest sets the parameter before it builds the fixture, so it can be
    // read this early.
    o.records = GetParam();
    return o;
  }
};

// Under the first rule updated_at decides, under the second the order of arrival does, both within
// one push and across pushes. In the first case the older tombstone comes second in the same
// snapshot, so it loses by date and wins by position.
TEST_P(RecordRuleTest, KeepsTheNewestOrTheLastRecordOfAnId) {
  const std::string t1 = "2025-01-02T03:00:00Z";
  const std::string t2 = "2025-01-02T04:00:00Z";
  struct Case {
    const char* name;
    std::vector<std::vector<Json>> pushes;
    Json newest;  // [updated_at, deleted] of the record kept when the newest wins
    Json last;    // and when the last wins
  };
  const Case cases[] = {
      {"one push: the live record, then an older tombstone",
       {{item("a", t2), item("a", t1, true)}},
       {t2, false},
       {t1, true}},
      {"a stale live record pushed after a newer tombstone",
       {{item("b", t2, true)}, {item("b", t1)}},
       {t2, true},
       {t1, false}},
      {"a newer record after an older one",
       {{item("c", t1)}, {item("c", t2, true)}},
       {t2, true},
       {t2, true}},
  };
  for (const Case& c : cases) {
    // One request per inner list, so a case decides which records travel together and which come
    // in a later push.
    for (const auto& pushed : c.pushes) ASSERT_TRUE(push(pushed)) << c.name;
    const auto items = relay_.items(kToken);
    // Each case has an id of its own, so its record is the last in the list.
    const Json& kept = items.back();
    const Json& want = GetParam() == RecordRule::NewestWins ? c.newest : c.last;
    EXPECT_EQ(Json({kept["updated_at"], kept["deleted"]}), want) << c.name;
  }
  EXPECT_EQ(relay_.items(kToken).size(), 3u) << "one record per id";
}

INSTANTIATE_TEST_SUITE_P(Rules, RecordRuleTest,
                         ::testing::Values(RecordRule::NewestWins, RecordRule::LastWins));

// Runs its tests with uploads held per version of an item, side by side, or one per item.
class UploadRuleTest : public RelayTest, public ::testing::WithParamInterface<UploadRule> {
 protected:
  UploadRuleTest() : RelayTest(options()) {}
  static RelayOptions options() {
    RelayOptions o;
    o.uploads = GetParam();
    return o;
  }
  // Picks which of the two expected outcomes a test checks.
  bool per_item() const { return GetParam() == UploadRule::PerItem; }
};

// A re-send under a new updated_at: side by side with the held version, or in its place.
TEST_P(UploadRuleTest, AnotherVersionUploadsBesideTheHeldOneOrDropsIt) {
  // Two versions of item "x" that differ in time and in chunk count: the older is whole in one
  // chunk, the newer needs two and gets just its second.
  const std::string older = kStamp;
  const std::string newer = "2025-01-02T03:09:00+00:00";
  ASSERT_TRUE(post_bytes(push_binary_target("x", 1, 0, older), "0123456789"));
  ASSERT_EQ(relay_.blob_bytes(kToken, "x", older), "0123456789");

  // A probe of the new version: nothing held for it, and the old one dropped or kept.
  EXPECT_EQ(get_json(status_target("x", 2, newer)).dump(),
            R"({"resumable":true,"receivedRanges":[]})");
  // With one upload per item, even a status question about another version drops the held one; no
  // chunk has to be sent for that.
  EXPECT_EQ(relay_.blob_bytes(kToken, "x", older).has_value(), !per_item());

  ASSERT_TRUE(post_bytes(push_binary_target("x", 2, 1, newer), "56789"));
  // Read through the pointer without a check because the upload one line up has just created this
  // entry.
  EXPECT_EQ(relay_.blob(kToken, "x", newer)->received, (std::vector<std::uint64_t>{1}));
  // A chunk of the old version, as a push that read the row before the re-send sends it.
  ASSERT_TRUE(post_bytes(push_binary_target("x", 1, 0, older), "0123456789"));
  // Whole again under both rules: per version it never left, per item it was uploaded anew and
  // pushed out the newer one.
  EXPECT_EQ(relay_.blob_bytes(kToken, "x", older), "0123456789");
  EXPECT_TRUE(relay_.uploads_at_once(kToken).empty()) << "one upload after the other";
  const auto newer_held = relay_.blob(kToken, "x", newer);
  if (per_item()) {
    EXPECT_FALSE(newer_held) << "one upload per item: the new version's chunk is gone";
  } else {
    ASSERT_TRUE(newer_held);
    EXPECT_EQ(newer_held->received, (std::vector<std::uint64_t>{1}));
  }
}

// The peer's side of it: the record lists the new version, and a download of the item gets
// bytes only while the relay keeps the upload the record needs.
TEST_P(UploadRuleTest, ADownloadServesTheRecordsVersionWhileItIsHeld) {
  const std::string older = kStamp;
  const std::string newer = "2025-01-02T03:09:00+00:00";
  // The "Z" form of `newer`, so the record and the upload made under the "+00:00" form belong
  // together.
  Json record = item("y", "2025-01-02T03:09:00Z");
  record["type"] = "file";
  record["size_bytes"] = 5;
  record["sha256"] = sha256_hex("abcde");
  record["text_content"] = nullptr;
  ASSERT_TRUE(post_bytes(push_binary_target("y", 1, 0, newer), "abcde"));
  ASSERT_TRUE(push({record}));
  EXPECT_EQ(download("y"), "abcde");
  EXPECT_TRUE(relay_.unfetchable_items(kToken).empty());

  // A late probe of the old version, as a push that read the row before a re-send makes.
  get_json(status_target("y", 1, older));
  // The probe dropped the bytes the record needs while the record itself stays, so the item is
  // listed but cannot be downloaded.
  if (per_item()) {
    EXPECT_FALSE(download("y"));
    EXPECT_EQ(relay_.unfetchable_items(kToken), (std::vector<std::string>{"y"}));
  } else {
    EXPECT_EQ(download("y"), "abcde");
    EXPECT_TRUE(relay_.unfetchable_items(kToken).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, UploadRuleTest,
                         ::testing::Values(UploadRule::PerVersion, UploadRule::PerItem));

// Goes from narrow to wide: one item's blob, the blobs of a token, the blobs of the whole relay,
// then a restart that clears records and devices too. Each forget call returns how many blobs it
// dropped.
TEST_F(RelayTest, ForgetsBlobsOrEverythingWhileItRuns) {
  Json record = item("a", kStampZ);
  record["type"] = "file";
  record["size_bytes"] = 3;
  record["sha256"] = sha256_hex("aaa");
  record["text_content"] = nullptr;
  Json other = record;
  other["id"] = "b";
  // Both blobs are in place before the push, so neither record counts as pushed without bytes; the
  // count of 1 further down depends on it.
  relay_.put_blob(kToken, "a", kStamp, "aaa");
  relay_.put_blob(kToken, "b", kStamp, "aaa");
  register_device(kToken, "dev-a");
  ASSERT_TRUE(push({record, other}));
  ASSERT_TRUE(relay_.unfetchable_items(kToken).empty());

  EXPECT_EQ(relay_.forget_blob(kToken, "a"), 1u);
  EXPECT_FALSE(download("a"));
  EXPECT_EQ(download("b"), "aaa");
  EXPECT_EQ(relay_.unfetchable_items(kToken), (std::vector<std::string>{"a"}));
  // Just 1, because the blob of "a" is already gone and "b" is the one left.
  EXPECT_EQ(relay_.forget_blobs(kToken), 1u);
  EXPECT_EQ(relay_.unfetchable_items(kToken), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(relay_.items(kToken).size(), 2u) << "the records stay";
  relay_.put_blob("other", "c", kStamp, "c");
  // The blobs of kToken were dropped above, so the 1 counted here is the one planted under the
  // other token.
  EXPECT_EQ(relay_.forget_all_blobs(), 1u);

  // A push of a record whose bytes are gone is seen, and stays seen across a restart.
  ASSERT_TRUE(push({record}));
  ASSERT_EQ(relay_.unbacked_pushes(kToken).size(), 1u);
  // Noted before the restart, because client_ was built with this port and would not reach a relay
  // that came back on another one.
  const int port = relay_.port();
  relay_.restart();
  EXPECT_EQ(relay_.port(), port);
  EXPECT_TRUE(relay_.items(kToken).empty());
  EXPECT_TRUE(relay_.devices(kToken).empty());
  EXPECT_EQ(pull()["items"].size(), 0u);
  // dev-a registered before the restart; a count of 1 shows it was forgotten.
  EXPECT_EQ(register_device(kToken, "dev-b")["pairedDeviceCount"], 1);
  EXPECT_EQ(relay_.unbacked_pushes(kToken).size(), 1u);
}

// Cut and changed bytes keep the answer whole as HTTP: only their size or digest tells.
TEST_F(RelayTest, CutOrChangedDownloadBytesComeInAWholeAnswer) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  relay_.put_blob(kToken, "pic", kStamp, bytes);
  // 100 bytes cut at 64 give a chunk of 64 and one of 36. The raw cases use the second and the
  // Base64 cases the first, so cut answers hold 18 and 32 bytes.
  relay_.set_download_chunk_size(64);
  const std::string query = fmt::format("token={}&deviceId=d&itemId=pic&chunkIndex=", kToken);
  struct Case {
    const char* name;
    FaultRule rule;
    std::string target;
    std::string whole;  // the bytes it would have served
    bool cut;
  };
  const Case cases[] = {
      {"cut, raw", FaultRule::cut_body("GET", "/v1/relay/blob/chunk-binary"),
       "/v1/relay/blob/chunk-binary?" + query + "1", bytes.substr(64), true},
      {"cut, Base64", FaultRule::cut_body("GET", "/v1/relay/blob/chunk"),
       "/v1/relay/blob/chunk?" + query + "0", bytes.substr(0, 64), true},
      {"changed, raw", FaultRule::wrong_digest("GET", "/v1/relay/blob/chunk-binary"),
       "/v1/relay/blob/chunk-binary?" + query + "1", bytes.substr(64), false},
      {"changed, Base64", FaultRule::wrong_digest("GET", "/v1/relay/blob/chunk*"),
       "/v1/relay/blob/chunk?" + query + "0", bytes.substr(0, 64), false},
  };
  for (const Case& c : cases) {
    // Added per case, as each rule is good for one answer; the download at the end of the loop
    // shows that it is spent.
    relay_.add_fault(c.rule);
    auto res = get(c.target);
    ASSERT_TRUE(res) << c.name;
    ASSERT_EQ(res->status, 200) << c.name;
    std::string got = res->body;
    // The '?' keeps the raw route out, since "chunk-binary" also begins with "chunk". On the JSON
    // route the fault applies to the decoded bytes, so the answer still parses and totalChunks is
    // right.
    if (c.target.starts_with("/v1/relay/blob/chunk?")) {
      const Json j = Json::parse(res->body);
      EXPECT_EQ(j["totalChunks"], 2) << c.name;
      got = base64_decode(j["bytes_b64"].get<std::string>());
    }
    if (c.cut) {
      EXPECT_EQ(got, c.whole.substr(0, c.whole.size() / 2)) << c.name;
    } else {
      ASSERT_EQ(got.size(), c.whole.size()) << c.name;
      int differing = 0;
      // A comparison adds 1 for each differing byte. Exactly one may differ: the length is right
      // and just a digest gives the change away.
      for (std::size_t i = 0; i < got.size(); ++i) differing += got[i] != c.whole[i];
      EXPECT_EQ(differing, 1) << c.name;
    }
    EXPECT_EQ(download("pic"), bytes) << c.name << ": the fault took one answer";
  }
  EXPECT_EQ(relay_.blob_bytes(kToken, "pic"), bytes) << "the held blob is as uploaded";

  // Another route's answer is cut as it stands.
  relay_.add_fault(FaultRule::cut_body("GET", "/v1/relay/pull"));
  auto cut = get(fmt::format("/v1/relay/pull?token={}&deviceId=d", kToken));
  ASSERT_TRUE(cut);
  // The uncut body is 12 characters long, and half of it is 6. Unlike the chunk routes, the JSON
  // itself is cut here and no longer parses.
  EXPECT_EQ(cut->body, std::string(R"({"items":[]})").substr(0, 6));
}

// Sets download faults at start, by count, instead of adding rules while the relay runs.
class DownloadFaultRelayTest : public RelayTest {
 protected:
  DownloadFaultRelayTest() : RelayTest(options()) {}
  static RelayOptions options() {
    RelayOptions o;
    o.cut_downloads = 1;
    o.corrupt_downloads = 1;
    o.download_chunk_size = 4;
    return o;
  }
};

// "abcdefgh" at 4 bytes a chunk is two chunks. The cut comes first, turning "abcd" into "ab", then
// one answer of full length is changed. The two faults are counted across both routes together,
// and after them a download is whole again.
TEST_F(DownloadFaultRelayTest, TheFirstDownloadAnswersAreCutThenChangedOnEitherRoute) {
  relay_.put_blob(kToken, "f", kStamp, "abcdefgh");
  const std::string query = fmt::format("token={}&deviceId=d&itemId=f&chunkIndex=", kToken);
  const Json first = get_json("/v1/relay/blob/chunk?" + query + "0");
  EXPECT_EQ(base64_decode(first["bytes_b64"].get<std::string>()), "ab");
  auto changed = get("/v1/relay/blob/chunk-binary?" + query + "1");
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->body, "efgh");
  EXPECT_EQ(changed->body.size(), 4u);
  EXPECT_EQ(download("f"), "abcdefgh");
}

// The Date header an HTTP answer carries, as a time point.
std::optional<std::chrono::system_clock::time_point> date_of(const httplib::Result& res) {
  // Accepts a request that failed and answers nullopt, so callers can pass a Result on without
  // testing it first.
  if (!res || !res->has_header("Date")) return std::nullopt;
  std::tm tm{};
  std::istringstream in(res->get_header_value("Date"));
  // The header has English day and month names, which the classic locale reads whatever the locale
  // of the process.
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S GMT");
  if (in.fail()) return std::nullopt;
  // The header is in GMT, so the fields are converted as UTC; mktime would read them as local
  // time. The header carries whole seconds, so the result can lie up to a second behind.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Runs a relay whose clock is two hours behind that of the machine.
class SkewedClockRelayTest : public RelayTest {
 protected:
  SkewedClockRelayTest() : RelayTest(options()) {}
  static RelayOptions options() {
    RelayOptions o;
    o.clock_offset = -2h;
    return o;
  }
};

// Wide of the mark on purpose: a loaded machine may take seconds between the two readings.
constexpr auto kClockSlack = 60s;

// The first answer comes from a fault rule and the second from the route itself; both must carry
// the shifted date. A relay using the machine's clock would be 2 h off the expected time, far
// outside the 60 s of slack.
TEST_F(SkewedClockRelayTest, EveryAnswerIsDatedByTheRelaysOwnClock) {
  relay_.add_fault(FaultRule::respond("GET", "/v1/relay/pull", 503));
  const std::string target = fmt::format("/v1/relay/pull?token={}&deviceId=d", kToken);
  for (const int status : {503, 200}) {
    auto res = get(target);
    const auto expected = std::chrono::system_clock::now() - 2h;
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status);
    const auto date = date_of(res);
    ASSERT_TRUE(date) << status;
    EXPECT_LT(*date - expected, kClockSlack) << status;
    EXPECT_GT(*date - expected, -kClockSlack) << status;
  }
  EXPECT_LT(relay_.now() - (std::chrono::system_clock::now() - 2h), kClockSlack);
  // The time written into device records comes from the same shifted clock as the header.
  const auto seen_ms = register_device(kToken, "dev-a")["devices"][0]["lastSeenAt"].get<int64_t>();
  const auto seen = std::chrono::system_clock::time_point(std::chrono::milliseconds(seen_ms));
  EXPECT_LT(seen - (std::chrono::system_clock::now() - 2h), kClockSlack);
}

// Checked on both sides, so a clock that runs ahead fails as well as one that lags.
TEST_F(RelayTest, AnswersAreDatedNowByDefault) {
  auto res = get(fmt::format("/v1/relay/pull?token={}&deviceId=d", kToken));
  const auto date = date_of(res);
  ASSERT_TRUE(date);
  const auto off = *date - std::chrono::system_clock::now();
  EXPECT_LT(off, kClockSlack);
  EXPECT_GT(off, -kClockSlack);
}

// A chunk of one record that comes while one of another record of the item is being answered:
// one device uploading two versions at once.
TEST_F(RelayTest, NotesTwoUploadsOfOneItemAtOnce) {
  const std::string older = kStamp;
  const std::string newer = "2025-01-02T03:09:00+00:00";
  // The rule matches the older version's stamp, so the newer chunk is not held and can be answered
  // while the older one waits.
  const auto handle = relay_.hold(FaultRule::respond("POST", "/v1/relay/blob/push-binary", 0)
                                      .when("updated_at", older));
  // In a thread of its own, because the call does not return until the hold is released.
  std::thread first([&] { post_bytes(push_binary_target("x", 1, 0, older), "0123456789"); });
  while (relay_.held_ports(handle).empty()) std::this_thread::sleep_for(1ms);
  // Sent once the older chunk is known to be held, which makes the overlap certain rather than a
  // matter of timing.
  ASSERT_TRUE(post_bytes(push_binary_target("x", 1, 0, newer), "0123456789"));
  relay_.release(handle);
  first.join();
  const auto at_once = relay_.uploads_at_once(kToken);
  ASSERT_EQ(at_once.size(), 1u);
  EXPECT_EQ(at_once[0].item_id, "x");
  // First is the upload already being answered, second the one that came in meanwhile.
  EXPECT_EQ(at_once[0].first_updated_at, older);
  EXPECT_EQ(at_once[0].second_updated_at, newer);
}

TEST_F(RelayTest, AHoldKeepsTheRequestsItTakesUntilReleased) {
  const std::string target = fmt::format("/v1/relay/pull?token={}&deviceId=d", kToken);
  // Atomic because the test changes it while the relay may be reading it through the rule's
  // callback.
  std::atomic<bool> accept{false};
  const auto handle = relay_.hold(
      FaultRule::respond("GET", "/v1/relay/pull", 0).times(SIZE_MAX).on_connection([&](int) {
        return accept.load();
      }));
  EXPECT_EQ(get(target)->status, 200) << "a connection the rule does not accept passes";
  accept = true;
  // 0 means the caller has no result yet, and -1 that its request got no answer, so a broken
  // connection is not mistaken for one still waiting.
  std::atomic<int> status{0};
  std::thread caller([&] {
    httplib::Client client("127.0.0.1", relay_.port());
    auto res = client.Get(target);
    status = res ? res->status : -1;
  });
  while (relay_.held_ports(handle).empty()) std::this_thread::sleep_for(1ms);
  EXPECT_GT(relay_.held_ports(handle).front(), 0);
  EXPECT_EQ(relay_.held_targets(handle), (std::vector<std::string>{target}));
  EXPECT_EQ(status.load(), 0) << "still waiting";
  relay_.release(handle);
  caller.join();
  // The released request gets the route's normal answer; the 0 given to the rule is not sent as a
  // status.
  EXPECT_EQ(status.load(), 200);
  EXPECT_TRUE(relay_.held_ports(handle).empty());
  EXPECT_EQ(get(target)->status, 200) << "released: the rule is gone";
}

// What the checks read: each tombstone once, the bytes a download gets, and whether a push of
// a record without bytes could have known better.
TEST_F(RelayTest, KeepsWhatTheChecksReadAcrossFaults) {
  Json record = item("f", kStampZ);
  record["type"] = "file";
  record["size_bytes"] = 3;
  record["sha256"] = sha256_hex("fff");
  record["text_content"] = nullptr;
  // Made by "phone" but pushed by dev-a, so the check at the end can tell the record's device from
  // the one that sent it.
  Json tombstone = item("g", kStampZ, true);
  tombstone["device_id"] = "phone";
  register_device(kToken, "dev-a");
  ASSERT_TRUE(post_bytes(push_binary_target("f", 1, 0), "fff"));
  ASSERT_TRUE(push({record, tombstone}));
  // The same tombstone a second time; the list at the end must still hold it once.
  ASSERT_TRUE(push({tombstone}));
  EXPECT_EQ(relay_.served_bytes(kToken, "f"), "fff");

  // Forgetting is silent towards devices, so the pushes that follow differ in whether dev-a could
  // have known that the bytes were gone.
  relay_.forget_blob(kToken, "f");
  EXPECT_FALSE(relay_.served_bytes(kToken, "f"));
  ASSERT_TRUE(push({record}));  // the device was not told
  relay_.restart();
  ASSERT_TRUE(push({record}));  // nor told of the restart before it registers again
  register_device(kToken, "dev-a");
  ASSERT_TRUE(push({record}));  // but now the empty relay has answered it

  std::vector<bool> unknown;
  for (const auto& r : relay_.unbacked_pushes(kToken)) unknown.push_back(r.unknown_to_device);
  // Three entries for the three pushes made without bytes; the first push of the record had its
  // blob and is not among them. The entry from before the restart is still there.
  EXPECT_EQ(unknown, (std::vector<bool>{true, true, false}));
  const auto tombstones = relay_.pushed_tombstones(kToken);
  ASSERT_EQ(tombstones.size(), 1u);
  EXPECT_EQ(tombstones[0].pushed_by, "dev-a");
  EXPECT_EQ(tombstones[0].device_id, "phone");
  EXPECT_EQ(tombstones[0].item_id, "g");
  EXPECT_EQ(tombstones[0].updated_at, kStampZ);
}

}  // namespace
}  // namespace ferrylo::test_relay
