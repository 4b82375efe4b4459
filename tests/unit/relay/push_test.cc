#include "relay/push.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "relay/held_blobs.h"
#include "relay/loopback_relay.h"
#include "relay/push_body.h"
#include "relay_test_support.h"
#include "storage/item_writes.h"
#include "storage/items.h"
#include "storage/pairing.h"
#include "storage/relay_blobs.h"
#include "storage/sync_log.h"
#include "unit/console/capture_stdout.h"
#include "unit/storage/store_fixture.h"
#include "util/base64.h"
#include "util/json_reader.h"
#include "util/sha256.h"

namespace ferrylo::relay {
namespace {

using model::RelayItemPayload;
using namespace std::chrono_literals;
using test_relay::FaultRule;
using test_relay::Json;
using test_relay::LoopbackRelay;

constexpr const char* PUSH = "/v1/relay/push";
constexpr const char* TOKEN = "HX-AB12-CD34-EF56";
constexpr const char* DEVICE = "3f2b8c1e-5d6a-4b7c-8e9f-9a7d4c2e1b0f";

// ---- Selection of the payloads, on payloads made here -------------------------------------

RelayItemPayload payload(std::string id, size_t b64_chars = 0, size_t text_chars = 0) {
  RelayItemPayload p;
  p.id = std::move(id);
  p.device_id = DEVICE;
  p.updated_at = {1735787045, 0};
  p.deleted = false;
  if (b64_chars > 0) {
    p.type = model::ItemType::Image;
    p.bytes_b64 = std::string(b64_chars, 'A');
  }
  if (text_chars > 0) p.text_content = std::string(text_chars, 'a');
  return p;
}

uint64_t measure(const std::vector<RelayItemPayload>& items) {
  auto len = relay_push_body_len(TOKEN, DEVICE, items);
  EXPECT_TRUE(len);
  return len ? *len : 0;
}

// Selects, and checks that the body written for the selection is exactly as long as measured.
PushSelection select(std::vector<RelayItemPayload> payloads) {
  auto selection = select_push_payloads(TOKEN, DEVICE, std::move(payloads));
  EXPECT_TRUE(selection) << selection.error().text();
  if (!selection) return {};
  EXPECT_EQ(relay_push_body(TOKEN, DEVICE, selection->items).size(), selection->body_len);
  EXPECT_EQ(measure(selection->items), selection->body_len);
  return std::move(*selection);
}

std::string kept(const PushSelection& selection) {
  std::string out;
  for (const auto& p : selection.items) out += p.id + (p.bytes_b64 ? "+bytes " : " ");
  return out;
}

TEST(SelectPushPayloads, SpendsTheInlineBudgetUpToItsLastCharacter) {
  struct Case {
    std::vector<size_t> b64_chars;
    std::string kept;
  } cases[] = {
      {{196'608}, "a+bytes "},
      {{196'609}, "a "},
      {{100'000, 96'608}, "a+bytes b+bytes "},
      {{100'000, 96'609, 1}, "a+bytes b c+bytes "},
      {{196'609, 196'608}, "a b+bytes "},
  };
  for (const auto& c : cases) {
    std::vector<RelayItemPayload> payloads;
    for (size_t i = 0; i < c.b64_chars.size(); ++i) {
      payloads.push_back(payload(std::string(1, static_cast<char>('a' + i)), c.b64_chars[i]));
    }
    EXPECT_EQ(kept(select(std::move(payloads))), c.kept) << c.kept;
  }
}

TEST(SelectPushPayloads, KeepsTheBodyWithinTheCap) {
  // A payload whose text brings the body to exactly the cap, and one character more.
  const uint64_t one_empty = measure({payload("big", 0, 1)}) - 1;
  const size_t fill = PUSH_BODY_CAP - one_empty;

  PushSelection at_cap = select({payload("big", 0, fill)});
  EXPECT_EQ(kept(at_cap), "big ");
  EXPECT_EQ(at_cap.body_len, PUSH_BODY_CAP);

  // Too big is skipped, and an older, smaller payload after it is still taken.
  EXPECT_EQ(kept(select({payload("big", 0, fill + 1), payload("small", 0, 10)})), "small ");

  // A payload over the cap with its bytes goes without them when that fits.
  const PushSelection dropped = select({payload("big", 0, fill - 1000), payload("image", 5000)});
  EXPECT_EQ(kept(dropped), "big image ");
  EXPECT_LE(dropped.body_len, PUSH_BODY_CAP);

  // Tombstones obey the cap like any other payload.
  RelayItemPayload tombstone = payload("gone");
  tombstone.deleted = true;
  EXPECT_EQ(kept(select({payload("big", 0, fill), tombstone})), "big ");
}

TEST(SelectPushPayloads, SendsTextThatIsNotUtf8AsReplacementCharacters) {
  RelayItemPayload p = payload("bad");
  p.name = "photo\xFF.png";
  p.semantic_context = model::SemanticContextPayload{
      .primary_label = "\xC3", .summary = std::nullopt, .extracted_text_preview = "ok", .tags = {}};
  const PushSelection selection = select({p});
  ASSERT_EQ(selection.items.size(), 1u);
  EXPECT_EQ(selection.items[0].name, "photo\xEF\xBF\xBD.png");
  const std::string body = relay_push_body(TOKEN, DEVICE, selection.items);
  EXPECT_TRUE(util::json::parse(body)) << body;
}

TEST(RelayOutcomeJson, HasBothFlags) {
  RelayPushOutcome pushed;
  pushed.remote_paired = pushed.snapshot_pushed = true;
  EXPECT_EQ(util::dump_compact(relay_outcome_json(pushed)),
            R"({"remote_paired":true,"snapshot_pushed":true})");
  EXPECT_EQ(util::dump_compact(relay_outcome_json({})),
            R"({"remote_paired":false,"snapshot_pushed":false})");
}

// ---- The whole push, against the real store and the loopback relay ------------------------

class PushTest : public storage::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store = open();
    ASSERT_TRUE(store);
    context.storage = store;
    context.json = false;
    auto loaded = storage::load_or_create_pairing(*store->db);
    ASSERT_TRUE(loaded);
    pairing = *loaded;
  }

  void pair_phone() {
    relay.put_device(pairing.pairing_token, {.device_id = "phone-1",
                                             .label = "Phone",
                                             .device_type = "phone",
                                             .transport_preference = "auto",
                                             .last_seen_at_ms = 0});
  }

  storage::ItemView add_blob_item(const std::string& name, const std::string& bytes,
                                  model::ItemType type, std::optional<int64_t> size,
                                  std::optional<std::string> mime) {
    const std::string ref = "blobs/" + util::sha256_hex(bytes + name);
    storage::testing::write_text(root() / ref, bytes);
    model::StoredItem item;
    item.id = "item-" + name;
    item.item_type = type;
    item.content_ref = ref;
    item.created_at = item.updated_at = util::utc_now();
    item.device_id = pairing.device_id;
    item.name = name;
    item.mime_type = std::move(mime);
    item.size_bytes = size;
    item.sha256 = util::sha256_hex(bytes);
    EXPECT_TRUE(storage::upsert_item(*store->db, item));
    return storage::to_item_view(*store, item);
  }

  // Pushes with standard output captured (a pipe, so no colour).
  Result<RelayPushOutcome> push(const std::vector<storage::ItemView>& views, std::string& shown) {
    ferrylo::testing::StdoutCapture capture;
    auto outcome = push_relay_snapshot(context, views);
    shown = capture.finish();
    return outcome;
  }
  Result<RelayPushOutcome> push(const std::vector<storage::ItemView>& views = {}) {
    std::string shown;
    return push(views, shown);
  }

  Json last_body() {
    const auto posts = relay.requests("POST", PUSH);
    if (posts.empty()) return Json();
    return Json::parse(posts.back().body);
  }

  static const Json* find_item(const Json& body, const std::string& id) {
    for (const auto& item : body["items"]) {
      if (item["id"] == id) return &item;
    }
    return nullptr;
  }

  std::vector<std::string> route_log() {
    std::vector<std::string> routes;
    for (const auto& r : relay.requests()) routes.push_back(r.method + " " + r.path);
    return routes;
  }

  LoopbackRelay relay;
  CliContext context = testing::test_context(relay.base_url());
  std::shared_ptr<storage::Storage> store;
  storage::PairingRecord pairing;
};

TEST_F(PushTest, StaysLocalUntilAnotherDeviceIsRegistered) {
  const auto image = add_blob_item("a.png", "png", model::ItemType::Image, 3, "image/png");
  const std::string count_zero =
      R"({"paired":false,"devices":[],"pairedDeviceCount":0,"itemCount":0})";
  for (const bool zero : {false, true}) {
    relay.clear_requests();
    if (zero) relay.add_fault(FaultRule::respond("POST", "/v1/pair/register", 200, count_zero));
    std::string shown;
    auto outcome = push({image}, shown);
    ASSERT_TRUE(outcome) << zero << ": " << outcome.error().text();
    EXPECT_EQ(*outcome, RelayPushOutcome{}) << zero;
    EXPECT_EQ(shown, "") << "the command says what the outcome means";
    EXPECT_EQ(route_log(), std::vector<std::string>{"POST /v1/pair/register"}) << zero;
  }
}

TEST_F(PushTest, UploadsTheBlobsThenPostsTheSnapshotWithTombstones) {
  pair_phone();
  auto gone = storage::save_text_note(*store, "to be deleted");
  auto note = storage::save_text_note(*store, "hello\nworld");
  ASSERT_TRUE(gone && note);
  const auto file = add_blob_item("r.pdf", "%PDF-1.7", model::ItemType::File, 8, "application/pdf");
  ASSERT_TRUE(storage::delete_item(*store, gone->id));

  std::string shown;
  auto outcome = push({file, *note}, shown);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_TRUE(outcome->remote_paired && outcome->snapshot_pushed);
  EXPECT_EQ(shown, "");
  // What the relay lists is read first; the relay is asked whether it serves the bytes (another
  // device may have sent them since), the upload resumes from its status, the bytes count as
  // held once a second status reports every chunk, and the list is read again before the post.
  EXPECT_EQ(route_log(),
            (std::vector<std::string>{
                "POST /v1/pair/register", "GET /v1/relay/pull", "GET /v1/relay/blob/chunk-binary",
                "GET /v1/relay/blob/status", "POST /v1/relay/blob/push-binary",
                "GET /v1/relay/blob/status", "GET /v1/relay/pull", "POST /v1/relay/push"}));
  EXPECT_EQ(relay.blob_bytes(pairing.pairing_token, file.id), "%PDF-1.7");

  const Json body = last_body();
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "deviceId", "items"}));
  EXPECT_EQ(body["token"], pairing.pairing_token);
  EXPECT_EQ(body["deviceId"], pairing.device_id);

  ASSERT_EQ(body["items"].size(), 3u);
  const Json& tombstone = body["items"][0];
  EXPECT_EQ(tombstone.dump(),
            Json::parse(R"({"id":")" + gone->id +
                        R"(","type":"text","name":null,"mime_type":null,"size_bytes":null,)"
                        R"("sha256":null,"updated_at":)" +
                        tombstone["updated_at"].dump() + R"(,"device_id":")" + pairing.device_id +
                        R"(","text_content":null,"bytes_b64":null,"deleted":true,)"
                        R"("halvex_equation":null,"halvex_metadata":null,"source_context":null,)"
                        R"("semantic_context":null,"suggested_actions":[],)"
                        R"("intent_state":"revoked","trust_context":null})")
                .dump());
  EXPECT_EQ(body["items"][1]["id"], file.id);
  EXPECT_EQ(body["items"][1]["deleted"], false);
  EXPECT_TRUE(body["items"][1]["bytes_b64"].is_null());
  EXPECT_EQ(body["items"][2]["id"], note->id);
  EXPECT_EQ(body["items"][2]["text_content"], "hello\nworld");
  EXPECT_EQ(body["items"][2]["source_context"]["source_kind"], "composer");
}

TEST_F(PushTest, OrdersEverythingNewestFirstAndLiveItemsAheadOfTombstonesOfTheSameTime) {
  pair_phone();
  auto note = storage::save_text_note(*store, "kept");
  ASSERT_TRUE(note);
  exec(*store, "UPDATE items SET updated_at = '2025-01-02T03:04:05+00:00'");
  for (const char* id : {"same-time", "newer", "older", "newer"}) {
    ASSERT_TRUE(storage::append_sync_log(*store->log_db, storage::SYNC_OP_DELETE, id,
                                         util::JsonValue{{"device_id", "phone-1"}}));
  }
  exec(*store,
       "UPDATE sync_log SET updated_at = CASE item_id "
       "WHEN 'same-time' THEN '2025-01-02T03:04:05+00:00' "
       "WHEN 'newer' THEN '2025-01-02T03:04:06+00:00' "
       "ELSE '2025-01-02T03:04:04+00:00' END");

  ASSERT_TRUE(push());
  std::vector<std::string> order;
  const Json body = last_body();
  for (const auto& item : body["items"]) {
    order.push_back(item["id"].get<std::string>() + (item["deleted"] == true ? "(x)" : ""));
  }
  // One record per id, its newest: a relay that keeps the last record of an id in a push would
  // otherwise keep the oldest.
  EXPECT_EQ(order, (std::vector<std::string>{"newer(x)", note->id, "same-time(x)", "older(x)"}));
}

TEST_F(PushTest, CarriesInlineBytesOnlyForSmallImages) {
  pair_phone();
  struct Case {
    const char* name;
    model::ItemType type;
    std::optional<int64_t> size;
    std::optional<std::string> mime;
    bool inline_bytes;
    bool remove_blob = false;
  } cases[] = {
      {"128 KiB", model::ItemType::Image, 131'072, "image/png", true},
      {"one byte more", model::ItemType::Image, 131'073, "image/png", false},
      {"size 0", model::ItemType::Image, 0, "image/png", false},
      {"negative size", model::ItemType::Image, -1, "image/png", false},
      {"no size", model::ItemType::Image, std::nullopt, "image/png", false},
      {"no MIME type", model::ItemType::Image, 7, std::nullopt, true},
      {"capital MIME type", model::ItemType::Image, 7, "IMAGE/PNG", false},
      {"file item", model::ItemType::File, 7, "image/png", false},
      {"blob missing", model::ItemType::Image, 7, "image/png", false, true},
  };
  for (const auto& c : cases) {
    const auto view = add_blob_item(c.name, "PNGDATA", c.type, c.size, c.mime);
    if (c.remove_blob) ::unlink((root() / *view.storage_path).c_str());
    // Only the snapshot is looked at here: nothing is handed to the push to upload.
    auto outcome = push();
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().text();
    const Json body = last_body();
    const Json* sent = find_item(body, view.id);
    if (c.remove_blob) {
      // Neither inline nor on the relay: a peer could not fetch it, so it stays out, named.
      EXPECT_EQ(sent, nullptr) << c.name;
      ASSERT_EQ(outcome->unsent.size(), 1u) << c.name;
      EXPECT_EQ(outcome->unsent[0].id, view.id);
      continue;
    }
    ASSERT_NE(sent, nullptr) << c.name;
    if (c.inline_bytes) {
      EXPECT_EQ((*sent)["bytes_b64"], util::base64_encode("PNGDATA")) << c.name;
    } else {
      EXPECT_TRUE((*sent)["bytes_b64"].is_null()) << c.name;
    }
  }
}

// One note whose file is gone or damaged stops neither the other records nor the deletions: it
// is left out and named, and said as a warning where the push was not started for it.
TEST_F(PushTest, AnUnreadableNoteIsLeftOutAndNamedAndTheRestGoOut) {
  pair_phone();
  auto missing = storage::save_text_note(*store, "soon gone");
  auto latin1 = storage::save_text_note(*store, "caf\xC3\xA9");
  auto kept = storage::save_text_note(*store, "kept");
  auto gone = storage::save_text_note(*store, "deleted");
  ASSERT_TRUE(missing && latin1 && kept && gone);
  ::unlink((root() / missing->content_ref).c_str());
  storage::testing::write_text(root() / latin1->content_ref, "caf\xE9");
  ASSERT_TRUE(storage::delete_item(*store, gone->id));

  auto outcome = push({*missing, *kept});
  ASSERT_TRUE(outcome) << outcome.error().text();
  const std::vector<RelayPushOutcome::LeftOut> unsent{
      {latin1->id, "Pasted text",
       "its note file " + (root() / latin1->content_ref).string() +
           " cannot be read: stream did not contain valid UTF-8"},
      {missing->id, "Pasted text",
       "its note file " + (root() / missing->content_ref).string() +
           " cannot be read: No such file or directory"},
  };
  EXPECT_EQ(outcome->unsent, unsent);
  const Json body = last_body();
  EXPECT_TRUE(find_item(body, kept->id));
  EXPECT_TRUE(find_item(body, gone->id)) << "the tombstone";
  EXPECT_FALSE(find_item(body, missing->id));
  EXPECT_FALSE(find_item(body, latin1->id));

  // The one the push was started for fails the command; the other is a warning.
  const Status told = left_out_failure(*outcome);
  ASSERT_FALSE(told);
  EXPECT_EQ(told.error().text(),
            "Item Pasted text (" + missing->id +
                ") was left out of the relay push: " + unsent[1].reason +
                ". What was left out stays stored on this device; the next send that reaches the "
                "relay tries it again.");
  EXPECT_EQ(unsent_notes(*outcome), std::vector<std::string>{"Item Pasted text (" + latin1->id +
                                                             ") was left out of the relay push: " +
                                                             unsent[0].reason + "."});
}

TEST_F(PushTest, ANoteLargerThanTheBodyIsLeftOutWithoutBeingRead) {
  pair_phone();
  auto big = storage::save_text_note(*store, "large");
  ASSERT_TRUE(big);
  // Past the cap by its length alone, and not UTF-8: reading it would fail the push.
  const std::string file = (root() / big->content_ref).string();
  storage::testing::write_text(file, "\xFF");
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(relay::PUSH_BODY_CAP) + 1), 0);
  auto small = storage::save_text_note(*store, "small");
  ASSERT_TRUE(small);

  auto outcome = push({*big, *small});
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(
      outcome->left_out,
      (std::vector<relay::RelayPushOutcome::LeftOut>{{big->id, std::string("Pasted text"), {}}}));
  const auto sent = relay.requests("POST", PUSH);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(small->id), std::string::npos);
  EXPECT_EQ(sent[0].body.find(big->id), std::string::npos);
}

// A record goes out only with its bytes on the relay: one whose upload fails is left out and
// named, the others go; bytes the relay is known to hold are not asked about again in this
// session, and a new session (another pair token) gets them afresh.
TEST_F(PushTest, ARecordGoesOutOnlyWithItsBytesAndEachBlobIsSentOncePerSession) {
  pair_phone();
  const auto first = add_blob_item("one.bin", "1", model::ItemType::File, 1, std::nullopt);
  const auto second = add_blob_item("two.bin", "2", model::ItemType::File, 1, std::nullopt);
  relay.add_fault(
      FaultRule::respond("POST", "/v1/relay/blob/push-binary", 404, R"({"error":"unknown item"})"));
  auto outcome = push({first, second});
  ASSERT_TRUE(outcome) << outcome.error().text();
  ASSERT_EQ(outcome->unsent.size(), 1u);
  const RelayPushOutcome::LeftOut& failed = outcome->unsent.front();
  const std::string& sent_id = failed.id == first.id ? second.id : first.id;
  EXPECT_EQ(failed.reason,
            "its bytes could not be sent to the relay: relay answered HTTP 404: unknown item");
  EXPECT_FALSE(find_item(last_body(), failed.id));
  EXPECT_TRUE(find_item(last_body(), sent_id));
  EXPECT_TRUE(relay.blob(pairing.pairing_token, sent_id)->complete);
  EXPECT_FALSE(left_out_failure(*outcome));

  // The next push sends what was missing, and only that.
  relay.clear_requests();
  auto again = push({});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->unsent.empty());
  const auto probes = relay.requests("GET", "/v1/relay/blob/status");
  ASSERT_EQ(probes.size(), 2u) << "where to resume, then that every chunk is held";
  for (const auto& probe : probes) EXPECT_EQ(probe.query("itemId"), failed.id);
  EXPECT_EQ(relay.requests("POST", "/v1/relay/blob/push-binary").size(), 1u);
  EXPECT_TRUE(find_item(last_body(), failed.id));
  // With nothing new, a push asks about one held blob, each in turn, and uploads nothing.
  std::set<std::string> asked;
  for (int i = 0; i < 2; ++i) {
    relay.clear_requests();
    ASSERT_TRUE(push({}));
    EXPECT_EQ(route_log(),
              (std::vector<std::string>{"POST /v1/pair/register", "GET /v1/relay/blob/chunk-binary",
                                        "GET /v1/relay/pull", "POST " + std::string(PUSH)}));
    const auto checks = relay.requests("GET", "/v1/relay/blob/chunk-binary");
    if (!checks.empty()) asked.insert(checks.front().query("itemId").value_or(""));
  }
  EXPECT_EQ(asked, (std::set<std::string>{first.id, second.id}));

  auto rotated = storage::rotate_pairing_token(*store->db);
  ASSERT_TRUE(rotated);
  pairing = *storage::load_or_create_pairing(*store->db);
  pair_phone();
  relay.clear_requests();
  ASSERT_TRUE(push({}));
  EXPECT_EQ(relay.requests("POST", "/v1/relay/blob/push-binary").size(), 2u);
  EXPECT_EQ(relay.blob_bytes(pairing.pairing_token, first.id), "1");
  EXPECT_EQ(relay.blob_bytes(pairing.pairing_token, second.id), "2");
}

// Ctrl+C during an upload ends the push: nothing is posted.
TEST_F(PushTest, ACancelledUploadEndsThePush) {
  pair_phone();
  const auto file = add_blob_item("one.bin", "1", model::ItemType::File, 1, std::nullopt);
  relay.set_route_delay("POST", "/v1/relay/blob/push-binary", std::chrono::seconds(30));
  context.client.set_wait_hook(
      [&] { return !relay.requests("POST", "/v1/relay/blob/push-binary").empty(); });
  auto outcome = push({file});
  context.client.set_wait_hook({});
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(is_cancelled(outcome.error())) << outcome.error().text();
  EXPECT_TRUE(relay.requests("POST", PUSH).empty());
}

// A send that reused a row, racing a pull that deleted it: the upload finds no row (a file) or
// the snapshot no item (a note), and the push says the item was deleted, not that it did not fit.
TEST_F(PushTest, AnItemDeletedBeforeItWentOutIsReportedAsDeleted) {
  pair_phone();
  const auto file = add_blob_item("gone.pdf", "%PDF", model::ItemType::File, 4, "application/pdf");
  auto note = storage::save_text_note(*store, "gone too");
  auto kept = storage::save_text_note(*store, "kept");
  ASSERT_TRUE(note && kept);
  ASSERT_TRUE(storage::delete_item(*store, file.id));
  ASSERT_TRUE(storage::delete_item(*store, note->id));

  auto one = push({file});
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_TRUE(one->left_out.empty());
  const Status told = left_out_failure(*one);
  ASSERT_FALSE(told);
  EXPECT_EQ(told.error().text(),
            "Item gone.pdf (" + file.id +
                ") was deleted by another Ferrylo process before it could be shared; it is no "
                "longer stored on this device.");

  auto three = push({file, *note, *kept});
  ASSERT_TRUE(three) << three.error().text();
  EXPECT_EQ(three->deleted.size(), 2u);
  EXPECT_EQ(left_out_failure(*three).error().text(),
            "2 of 3 items were deleted by another Ferrylo process before they could be shared; "
            "they are no longer stored on this device.");
  EXPECT_TRUE(find_item(last_body(), kept->id));
}

TEST_F(PushTest, PostsAnEmptySnapshotAndNeedsAJsonAnswer) {
  pair_phone();
  context.json = true;
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
  } cases[] = {
      {200, "null", ""},
      {200, "{}", ""},
      {204, "", "invalid response payload"},
      {200, "not json", "invalid response payload"},
      {503, R"({"error":"relay is restarting"})", "relay answered HTTP 503: relay is restarting"},
  };
  for (const auto& c : cases) {
    relay.clear_requests();
    relay.add_fault(FaultRule::respond("POST", PUSH, c.status, c.body));
    std::string shown;
    auto outcome = push({}, shown);
    EXPECT_EQ(shown, "") << c.body;
    const auto posts = relay.requests("POST", PUSH);
    ASSERT_EQ(posts.size(), 1u) << c.body;
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
    EXPECT_EQ(posts[0].body, R"({"token":")" + pairing.pairing_token + R"(","deviceId":")" +
                                 pairing.device_id + R"(","items":[]})");
    if (c.error.empty()) {
      EXPECT_TRUE(outcome) << c.body << ": " << outcome.error().text();
    } else {
      ASSERT_FALSE(outcome) << c.body;
      EXPECT_EQ(outcome.error().text(), c.error);
    }
  }
}

// ---- What is known of the relay's blobs heals ----------------------------------------------

// Bytes the relay lost are sent again by the next push, whether its list shows the loss (a
// restart) or not (blobs forgotten, or a restart while a push was being posted, which listed the
// records again); then a push sends nothing more.
TEST_F(PushTest, BytesTheRelayLostAreSentAgainAtTheNextPush) {
  enum class Loss { Restart, BlobsForgotten, RestartDuringAPost };
  for (const Loss loss : {Loss::Restart, Loss::BlobsForgotten, Loss::RestartDuringAPost}) {
    pair_phone();
    const std::string name = fmt::format("lost-{}.bin", static_cast<int>(loss));
    add_blob_item(name, "bytes of " + name, model::ItemType::File, 9 + name.size(), std::nullopt);
    ASSERT_TRUE(push({}));
    ASSERT_TRUE(relay.unfetchable_items(pairing.pairing_token).empty());
    switch (loss) {
      case Loss::Restart:
        relay.restart();
        pair_phone();
        break;
      case Loss::BlobsForgotten:
        relay.forget_blobs(pairing.pairing_token);
        break;
      case Loss::RestartDuringAPost: {
        const auto held = relay.hold(FaultRule::delayed("POST", PUSH, {}));
        std::thread restarter([&] {
          while (relay.held_ports(held).empty()) std::this_thread::sleep_for(1ms);
          relay.restart();
          pair_phone();
          relay.release(held);
        });
        ASSERT_TRUE(push({}));
        restarter.join();
        ASSERT_FALSE(relay.unfetchable_items(pairing.pairing_token).empty());
        break;
      }
    }
    relay.clear_requests();
    ASSERT_TRUE(push({}));
    EXPECT_TRUE(relay.unfetchable_items(pairing.pairing_token).empty()) << static_cast<int>(loss);
    EXPECT_FALSE(relay.requests("POST", "/v1/relay/blob/push-binary").empty());
    relay.clear_requests();
    ASSERT_TRUE(push({}));
    EXPECT_TRUE(relay.requests("POST", "/v1/relay/blob/push-binary").empty());
  }
}

// One blob lost without a word is found when the spot check of a push comes to it: with two
// held, within two pushes, each asking about one.
TEST_F(PushTest, ABlobLostAloneIsFoundWithinAPushPerHeldBlob) {
  pair_phone();
  const auto a = add_blob_item("a.bin", "aaaa", model::ItemType::File, 4, std::nullopt);
  const auto b = add_blob_item("b.bin", "bbbb", model::ItemType::File, 4, std::nullopt);
  ASSERT_TRUE(push({a, b}));
  relay.forget_blob(pairing.pairing_token, b.id);
  relay.clear_requests();
  ASSERT_TRUE(push({}));
  ASSERT_TRUE(push({}));
  EXPECT_EQ(relay.served_bytes(pairing.pairing_token, b.id), "bbbb");
  const auto uploads = relay.requests("POST", "/v1/relay/blob/push-binary");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].query("itemId"), b.id);
}

// Confirmations older than their trust are asked about again, a few a push, so a push with
// nothing new stays a few requests whatever the store holds.
TEST_F(PushTest, StaleConfirmationsAreAskedAboutAFewAPush) {
  pair_phone();
  std::vector<storage::ItemView> files;
  for (int i = 0; i < 6; ++i) {
    const std::string name = fmt::format("f{}.bin", i);
    files.push_back(add_blob_item(name, name, model::ItemType::File, 6, std::nullopt));
  }
  ASSERT_TRUE(push(files));
  const std::string session = storage::relay_session_key(pairing.pairing_token, context.api_base);
  const util::UtcTime long_ago{util::utc_now().seconds - 2 * 3600, 0};
  for (const auto& f : files) {
    ASSERT_TRUE(storage::record_relay_blob_held(*store->db, session, f.id, f.updated_at, long_ago));
  }
  relay.clear_requests();
  ASSERT_TRUE(push({}));
  // Four rechecks and the spot check; nothing goes up again, and the list is read again after
  // the rechecks.
  EXPECT_EQ(relay.requests("GET", "/v1/relay/blob/chunk-binary").size(),
            HELD_RECHECKS_PER_PUSH + 1);
  EXPECT_TRUE(relay.requests("POST", "/v1/relay/blob/push-binary").empty());
  EXPECT_EQ(relay.requests().size(), 4 + HELD_RECHECKS_PER_PUSH + 1);
}

// Bytes the relay lists a live record of, not known here to be held: when the relay cannot say
// whether it serves them, nothing is uploaded (on a relay keeping one upload per item, an
// upload under this record's time would drop a whole blob a peer may be fetching) and the record
// waits for the next push.
TEST_F(PushTest, BytesOfAListedRecordAreNotSentWhileTheRelayCannotTellWhetherItHoldsThem) {
  pair_phone();
  const auto file = add_blob_item("x.bin", "xxxx", model::ItemType::File, 4, std::nullopt);
  relay.put_item(pairing.pairing_token,
                 Json{{"id", file.id},
                      {"type", "file"},
                      {"name", "x.bin"},
                      {"size_bytes", 4},
                      {"sha256", util::sha256_hex("xxxx")},
                      {"device_id", "phone-1"},
                      {"updated_at", util::format_rfc3339_z(file.updated_at)}});
  relay.add_fault(
      FaultRule::respond("GET", "/v1/relay/blob/chunk-binary", 503, R"({"error":"busy"})")
          .times(1));
  auto outcome = push({});
  ASSERT_TRUE(outcome) << outcome.error().text();
  ASSERT_EQ(outcome->unsent.size(), 1u);
  EXPECT_EQ(outcome->unsent[0].reason,
            "its bytes could not be sent to the relay: relay answered HTTP 503");
  EXPECT_TRUE(relay.requests("GET", "/v1/relay/blob/status").empty());
  EXPECT_TRUE(relay.requests("POST", "/v1/relay/blob/push-binary").empty());
  EXPECT_FALSE(find_item(last_body(), file.id));

  auto next = push({});
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_TRUE(next->unsent.empty());
  EXPECT_EQ(relay.served_bytes(pairing.pairing_token, file.id), "xxxx");
}

// Bytes known here to be held, of an item the relay lists nothing of after it restarted: when
// the relay cannot say whether it serves them, the record is left out rather than listed on the
// old word, and the next push sends them.
TEST_F(PushTest, BytesKnownHeldAreNotTakenOnTrustWhereTheRelayListsNothingOfThem) {
  pair_phone();
  const auto file = add_blob_item("k.bin", "kkkk", model::ItemType::File, 4, std::nullopt);
  ASSERT_TRUE(push({file}));
  relay.restart();
  pair_phone();
  relay.add_fault(
      FaultRule::respond("GET", "/v1/relay/blob/chunk-binary", 503, R"({"error":"busy"})")
          .times(1000));
  auto outcome = push({});
  ASSERT_TRUE(outcome) << outcome.error().text();
  ASSERT_EQ(outcome->unsent.size(), 1u);
  EXPECT_EQ(outcome->unsent[0].id, file.id);
  EXPECT_FALSE(find_item(last_body(), file.id));
  EXPECT_TRUE(relay.unfetchable_items(pairing.pairing_token).empty());

  relay.clear_faults();
  auto next = push({});
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_TRUE(next->unsent.empty());
  EXPECT_EQ(relay.served_bytes(pairing.pairing_token, file.id), "kkkk");
}

// After a restart the relay lists only what was pushed since: one record pushed again without
// its bytes (by a push that read the list before the restart) is listed live while a blob known
// held is not listed at all. The spot check of that blob finds the relay lost track of it, so
// nothing known is trusted, and the listed record's bytes go up again in the same push.
TEST_F(PushTest, ARestartSeenByTheSpotCheckHealsEveryListedRecordInOnePush) {
  pair_phone();
  const auto first = add_blob_item("first.bin", "1111", model::ItemType::File, 4, std::nullopt);
  const auto later = add_blob_item("later.bin", "2222", model::ItemType::File, 4, std::nullopt);
  ASSERT_TRUE(push({first, later}));
  // `first` was confirmed longest ago, so the spot check asks about it.
  const std::string session = storage::relay_session_key(pairing.pairing_token, context.api_base);
  const util::UtcTime now = util::utc_now();
  ASSERT_TRUE(storage::record_relay_blob_held(*store->db, session, first.id, first.updated_at,
                                              {now.seconds - 60, 0}));
  ASSERT_TRUE(
      storage::record_relay_blob_held(*store->db, session, later.id, later.updated_at, now));
  relay.restart();
  pair_phone();
  relay.put_item(pairing.pairing_token,
                 Json{{"id", later.id},
                      {"type", "file"},
                      {"name", "later.bin"},
                      {"size_bytes", 4},
                      {"sha256", util::sha256_hex("2222")},
                      {"device_id", pairing.device_id},
                      {"updated_at", util::format_rfc3339_z(later.updated_at)}});
  auto outcome = push({});
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_TRUE(outcome->unsent.empty());
  EXPECT_EQ(relay.served_bytes(pairing.pairing_token, later.id), "2222");
  EXPECT_EQ(relay.served_bytes(pairing.pairing_token, first.id), "1111");
  EXPECT_TRUE(relay.unfetchable_items(pairing.pairing_token).empty());
}

// A push that finds the relay without bytes it was known to hold doubts the rest of what it
// knows in the same push: a record it had taken on that knowledge earlier is made sure of
// again, so both go up now rather than one per later push.
TEST_F(PushTest, BytesFoundLostMakeTheRestOfWhatIsKnownAskedAboutInTheSamePush) {
  pair_phone();
  const auto spot = add_blob_item("spot.bin", "0000", model::ItemType::File, 4, std::nullopt);
  const auto older = add_blob_item("older.bin", "1111", model::ItemType::File, 4, std::nullopt);
  const auto newer = add_blob_item("newer.bin", "2222", model::ItemType::File, 4, std::nullopt);
  ASSERT_TRUE(push({spot, older, newer}));
  const std::string session = storage::relay_session_key(pairing.pairing_token, context.api_base);
  const int64_t now = util::utc_now().seconds;
  // The spot check asks about `spot`, which the relay still serves; `older` is due for a
  // recheck; `newer` is trusted, and is taken first, as the newest record.
  ASSERT_TRUE(storage::record_relay_blob_held(*store->db, session, spot.id, spot.updated_at,
                                              {now - 3 * 3600, 0}));
  ASSERT_TRUE(storage::record_relay_blob_held(*store->db, session, older.id, older.updated_at,
                                              {now - 2 * 3600, 0}));
  relay.forget_blob(pairing.pairing_token, older.id);
  relay.forget_blob(pairing.pairing_token, newer.id);
  auto outcome = push({});
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_TRUE(outcome->unsent.empty());
  EXPECT_EQ(relay.served_bytes(pairing.pairing_token, older.id), "1111");
  EXPECT_EQ(relay.served_bytes(pairing.pairing_token, newer.id), "2222");
  EXPECT_TRUE(relay.unfetchable_items(pairing.pairing_token).empty());
}

}  // namespace
}  // namespace ferrylo::relay
