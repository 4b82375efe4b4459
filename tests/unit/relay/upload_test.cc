/*
 * Drives upload_relay_blob against a loopback relay and a store on disk, after testing its two
 * building blocks alone: the plan, which picks chunk size and parallelism, and ReceivedChunks,
 * which works out what is still to be sent. An upload measures the blob, asks the relay's status
 * endpoint which chunks it holds, then posts the others. The tests judge it by the requests the
 * relay recorded, the bytes it put together, the progress text and the error. Faults and presets
 * are set on the relay before the upload starts, because the status probe comes first.
 */
#include "relay/upload.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>

#include "relay/loopback_relay.h"
#include "relay_test_support.h"
#include "storage/item_writes.h"
#include "storage/items.h"
#include "storage/pairing.h"
#include "unit/console/capture_stdout.h"
#include "unit/storage/store_fixture.h"
#include "util/sha256.h"

namespace ferrylo::relay {
namespace {

using namespace std::chrono_literals;
using test_relay::BlobStatusPreset;
using test_relay::FaultRule;
using test_relay::LoopbackRelay;

constexpr uint64_t KIB = 1024;
constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
constexpr const char* PUSH_BINARY = "/v1/relay/blob/push-binary";
constexpr const char* STATUS = "/v1/relay/blob/status";
const util::UtcTime UPDATED_AT{1735787045, 123000000};  // 2025-01-02T03:04:05.123Z

TEST(PlanUpload, FollowsTheSizeAndVideo) {
  // A plan is the chunk size, then the number of chunks in flight. The steps are at 32 MiB
  // (33,554,432) and 8 MiB (8,388,608), both inclusive: one byte less takes the smaller plan.
  // video/mp4 gets the largest plan at only 1,000,000 bytes, but the match is case-sensitive. A
  // negative or missing size takes the smallest plan.
  struct Case {
    std::optional<int64_t> size;
    std::optional<std::string> mime;
    UploadPlan plan;
  } cases[] = {
      {1'000'000, "video/mp4", {512 * KIB, 4}},        {1'000'000, "Video/mp4", {128 * KIB, 2}},
      {33'554'432, "application/pdf", {512 * KIB, 4}}, {33'554'431, std::nullopt, {256 * KIB, 3}},
      {8'388'608, std::nullopt, {256 * KIB, 3}},       {8'388'607, std::nullopt, {128 * KIB, 2}},
      {-40'000'000, std::nullopt, {128 * KIB, 2}},     {std::nullopt, std::nullopt, {128 * KIB, 2}},
  };
  for (const auto& c : cases) {
    storage::ItemView view;
    view.size_bytes = c.size;
    view.mime_type = c.mime;
    EXPECT_EQ(plan_upload(view), c.plan) << c.size.value_or(0) << " " << c.mime.value_or("-");
  }
}

TEST(ReceivedChunks, CountsOnlyIndexesBelowTheChunkCount) {
  // A 10-chunk blob of 38 bytes cut into 4-byte chunks: the last chunk holds 2 bytes.
  struct Case {
    const char* name;
    // Both ends of a range are inclusive, so {0, 2} and {2, 4} cover five chunks, with chunk 2
    // counted once. Chunks 0, 1, 7, 8 and 9 make 4 * 4 + 2 = 18 bytes, as chunk 9 is the short
    // one.
    std::vector<RelayBlobStatusRange> ranges;
    uint64_t count;
    uint64_t bytes;
    std::vector<uint64_t> pending;
  } cases[] = {
      {"overlapping", {{0, 2}, {2, 4}}, 5, 20, {5, 6, 7, 8, 9}},
      {"none", {}, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"end below start", {{3, 1}}, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"adjacent and unsorted", {{8, 9}, {0, 0}, {7, 7}, {1, 1}}, 5, 18, {2, 3, 4, 5, 6}},
      {"wholly past the end", {{10, 1000}, {MAX, MAX}}, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"running past the end", {{5, MAX}}, 5, 18, {0, 1, 2, 3, 4}},
      {"everything", {{0, MAX}}, 10, 38, {}},
      {"contained", {{1, 8}, {2, 3}}, 8, 32, {0, 9}},
  };
  for (const auto& c : cases) {
    const ReceivedChunks received(c.ranges, 10);
    EXPECT_EQ(received.count(), c.count) << c.name;
    EXPECT_EQ(received.bytes(38, 4), c.bytes) << c.name;
    // The limit of 100 is above the chunk count, so one call returns all that is missing.
    EXPECT_EQ(received.pending(0, 10, 100), c.pending) << c.name;
  }
  // A batch at a time, resuming after the last index taken.
  const ReceivedChunks held({{{2, 3}, {6, 6}}}, 10);
  // Chunks 2, 3 and 6 are held. The first batch ends at 4, so the next call starts at 5, skips 6
  // and ends at 8, and the third starts at 9. Starting at the end gives an empty batch, which is
  // how a caller can tell that nothing is left.
  EXPECT_EQ(held.pending(0, 10, 3), (std::vector<uint64_t>{0, 1, 4}));
  EXPECT_EQ(held.pending(5, 10, 3), (std::vector<uint64_t>{5, 7, 8}));
  EXPECT_EQ(held.pending(9, 10, 3), (std::vector<uint64_t>{9}));
  EXPECT_EQ(held.pending(10, 10, 3), (std::vector<uint64_t>{}));
  // Guards the arithmetic at the top of the range: end - start + 1 over 0 to MAX would wrap to 0
  // unless the range is first clipped to the chunk count, and MAX chunks of 512 KiB would overflow
  // unless the sum is held to the blob's size.
  EXPECT_EQ(ReceivedChunks({{{0, MAX}}}, MAX).count(), MAX);
  EXPECT_EQ(ReceivedChunks({{{0, MAX}}}, MAX).bytes(MAX, 512 * KIB), MAX);
}

// Joins a running loopback relay, an open store and a pairing, so that a test only has to add a
// file and upload it. The pairing's token is also the key under which the relay is asked for the
// blob afterwards.
class UploadTest : public storage::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store = open();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use store and
    // pairing without checking them.
    ASSERT_TRUE(store);
    context.storage = store;
    // test_context turns JSON on, and JSON mode draws no progress, which several tests here look
    // for.
    context.json = false;
    auto loaded = storage::load_or_create_pairing(*store->db);
    ASSERT_TRUE(loaded);
    pairing = *loaded;
  }

  // A file item whose blob holds `bytes`; its view as the push would pass it.
  storage::ItemView add_file(const std::string& name, const std::string& bytes,
                             std::optional<std::string> mime = "application/pdf") {
    // The blob is named by its digest and referred to relative to the store's root; tests join
    // storage_path to root() when they need the file itself.
    const std::string ref = "blobs/" + util::sha256_hex(bytes) + ".bin";
    storage::testing::write_text(root() / ref, bytes);
    model::StoredItem item;
    item.id = "item-" + name;
    item.item_type = model::ItemType::File;
    item.content_ref = ref;
    item.created_at = item.updated_at = UPDATED_AT;
    item.device_id = pairing.device_id;
    item.name = name;
    item.mime_type = std::move(mime);
    // Size and digest match the bytes on disk. A test that wants the view to disagree with the
    // file changes the returned view, not the stored row.
    item.size_bytes = static_cast<int64_t>(bytes.size());
    item.sha256 = util::sha256_hex(bytes);
    EXPECT_TRUE(storage::upsert_item(*store->db, item));
    return storage::to_item_view(*store, item);
  }

  std::multiset<uint64_t> sent_chunks() {
    // A multiset keeps repeats, so a chunk sent again after a refusal is visible, and it ignores
    // arrival order, which parallel sends do not fix.
    std::multiset<uint64_t> sent;
    for (const auto& r : relay.requests("POST", PUSH_BINARY)) {
      sent.insert(std::stoull(r.query("chunkIndex").value_or("0")));
    }
    return sent;
  }

  // Runs the upload with standard output taken for a terminal without colour.
  Status upload_showing_progress(const storage::ItemView& view, std::string& shown) {
    ferrylo::testing::ScopedEnv no_color("NO_COLOR", "1");
    ferrylo::testing::ScopedStdoutTerminal terminal(true);
    ferrylo::testing::StdoutCapture capture;
    Status result = upload_relay_blob(context, pairing, view);
    // The status is held back until the captured output has been collected, so a failed upload
    // also yields what it had drawn.
    shown = capture.finish();
    return result;
  }

  static std::string bytes_of(size_t n) {
    std::string bytes(n, '\0');
    // Without i / 7 the pattern would repeat every 256 bytes and all full chunks would look alike,
    // hiding a swap. With it the period is 896 bytes, which does not divide a power-of-two chunk
    // size, so neighbouring chunks differ.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return bytes;
  }

  // Must stay above context: members are initialised in order of declaration, and context takes
  // its base URL from the relay.
  LoopbackRelay relay;
  CliContext context = testing::test_context(relay.base_url());
  std::shared_ptr<storage::Storage> store;
  storage::PairingRecord pairing;
};

TEST_F(UploadTest, SendsEveryChunkAndTheRelayReassemblesTheFile) {
  // 8 MiB and 5 bytes: 256 KiB chunks, three in flight, a short last chunk.
  const std::string bytes = bytes_of(8 * 1024 * KIB + 5);
  const auto view = add_file("big.pdf", bytes);
  ASSERT_TRUE(upload_relay_blob(context, pairing, view));

  EXPECT_EQ(relay.blob_bytes(pairing.pairing_token, view.id), bytes);
  std::multiset<uint64_t> expected;
  // 8 MiB is 32 chunks of 256 KiB and the 5 spare bytes make the 33rd, so indexes 0 to 32 must
  // each arrive exactly once.
  for (uint64_t i = 0; i < 33; ++i) expected.insert(i);
  EXPECT_EQ(sent_chunks(), expected);

  const auto probes = relay.requests("GET", STATUS);
  ASSERT_EQ(probes.size(), 1u);
  // The probe describes the blob by time, size, digest and chunk count. The time keeps its
  // milliseconds and has a numeric offset, not a Z.
  EXPECT_EQ(probes[0].query("updated_at"), "2025-01-02T03:04:05.123+00:00");
  EXPECT_EQ(probes[0].query("totalChunks"), "33");
  EXPECT_EQ(probes[0].query("size_bytes"), std::to_string(bytes.size()));
  EXPECT_EQ(probes[0].query("sha256"), util::sha256_hex(bytes));

  // With three chunks in flight the last request to arrive need not be chunk 32, so its chunkIndex
  // is not compared with a value.
  const auto last = relay.requests("POST", PUSH_BINARY).back();
  EXPECT_EQ(last.header("Content-Type"), "application/octet-stream");
  const std::string target = last.target;
  const std::vector<std::string> keys{
      "token=",      "deviceId=",    "itemId=",     "updated_at=", "mime_type=",
      "size_bytes=", "totalChunks=", "chunkIndex=", "sha256="};
  // Each search begins where the previous key was found, so a key that is present but out of order
  // fails too.
  size_t at = 0;
  for (const auto& key : keys) {
    const size_t found = target.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in order in " << target;
    at = found;
  }
  EXPECT_EQ(last.query("mime_type"), "application/pdf");
}

TEST_F(UploadTest, TakesTheChunksInBatchesWithoutLosingOne) {
  // 257 chunks of 128 KiB (the plan follows the view's size): more than one batch.
  const std::string bytes = bytes_of(256 * 128 * KIB + 1);
  auto view = add_file("batches.pdf", bytes);
  // Only the plan sees this size; the chunks are still cut from the whole file. The true size,
  // just over 32 MiB, would select 512 KiB chunks and give 65 of them, too few for this test.
  view.size_bytes = 1;
  ASSERT_TRUE(upload_relay_blob(context, pairing, view));
  const std::multiset<uint64_t> sent = sent_chunks();
  // 257 sends with 257 distinct indexes rule out a repeated chunk, and the comparison of the bytes
  // rules out a missing one.
  EXPECT_EQ(sent.size(), 257u);
  EXPECT_EQ(std::set<uint64_t>(sent.begin(), sent.end()).size(), 257u);
  EXPECT_EQ(relay.blob_bytes(pairing.pairing_token, view.id), bytes);
}

TEST_F(UploadTest, ResumesAfterTheRangesTheRelayHolds) {
  const std::string bytes = bytes_of(9 * 128 * KIB + 1000);  // 10 chunks of 128 KiB
  const auto view = add_file("report.pdf", bytes);
  relay.preset_blob_status(pairing.pairing_token, view.id,
                           BlobStatusPreset{.resumable = true, .ranges = {{0, 2}, {2, 4}}});
  std::string shown;
  ASSERT_TRUE(upload_showing_progress(view, shown));

  // The overlapping ranges cover chunks 0 to 4, so the upload sends the other five and the
  // progress starts at 5/10, not at zero.
  EXPECT_EQ(sent_chunks(), (std::multiset<uint64_t>{5, 6, 7, 8, 9}));
  EXPECT_TRUE(shown.starts_with("\r[info] send resuming  report.pdf")) << shown;
  // A line that will be redrawn ends with erase-to-end-of-line and a carriage return, so a shorter
  // text leaves no remains behind. The final line ends with a newline instead.
  EXPECT_NE(shown.find(" 5/10\x1b[K\r"), std::string::npos) << shown;
  EXPECT_NE(shown.find("[info] send complete  report.pdf           [######################] 100%"),
            std::string::npos)
      << shown;
  EXPECT_TRUE(shown.ends_with(" 10/10\x1b[K\n")) << shown;
}

TEST_F(UploadTest, SendsNothingWhenTheRelayHoldsEveryChunk) {
  // Exactly three chunks of 128 KiB, all covered by the two ranges. Nothing is posted, yet the
  // closing line must still be drawn, at full size and 3/3.
  const auto view = add_file("held.pdf", bytes_of(3 * 128 * KIB));
  relay.preset_blob_status(pairing.pairing_token, view.id,
                           BlobStatusPreset{.resumable = true, .ranges = {{0, 1}, {2, 2}}});
  std::string shown;
  ASSERT_TRUE(upload_showing_progress(view, shown));
  EXPECT_TRUE(relay.requests("POST", PUSH_BINARY).empty());
  EXPECT_NE(shown.find("complete  held.pdf"), std::string::npos) << shown;
  EXPECT_NE(shown.find("384 KB / 384 KB"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("  3/3\x1b[K\n")) << shown;

  // JSON mode draws nothing, even on a terminal.
  context.json = true;
  ASSERT_TRUE(upload_showing_progress(view, shown));
  EXPECT_EQ(shown, "");
  context.json = false;
}

TEST_F(UploadTest, StartsFromChunkZeroWhenTheProbeGivesNothingUsable) {
  // One byte under three chunks still makes three. The probe can only save work: an answer that is
  // refused, malformed or of no use must cost a full send, not fail the upload.
  const auto view = add_file("c.pdf", bytes_of(3 * 128 * KIB - 1));
  struct Case {
    const char* name;
    std::optional<FaultRule> fault;
    std::optional<BlobStatusPreset> preset;
  } cases[] = {
      {"404", FaultRule::respond("GET", STATUS, 404, R"({"error":"no"})"), std::nullopt},
      {"not JSON", FaultRule::respond("GET", STATUS, 200, "<html>"), std::nullopt},
      {"no ranges", FaultRule::respond("GET", STATUS, 200, R"({"resumable":true})"), std::nullopt},
      {"negative index",
       FaultRule::respond("GET", STATUS, 200,
                          R"({"resumable":true,"receivedRanges":[{"start":-1,"end":2}]})"),
       std::nullopt},
      {"not resumable", std::nullopt, BlobStatusPreset{.resumable = false, .ranges = {{0, 2}}}},
      // Past the end must not pass for chunks held: the upload would look complete.
      {"only past the end", std::nullopt, BlobStatusPreset{.resumable = true, .ranges = {{3, 5}}}},
  };
  for (const auto& c : cases) {
    // The same view is uploaded once per row, so the chunks recorded for earlier rows must go
    // before sent_chunks counts again.
    relay.clear_requests();
    if (c.fault) relay.add_fault(*c.fault);
    relay.preset_blob_status(pairing.pairing_token, view.id, c.preset);
    const Status result = upload_relay_blob(context, pairing, view);
    ASSERT_TRUE(result) << c.name << ": " << result.error().text();
    EXPECT_EQ(sent_chunks(), (std::multiset<uint64_t>{0, 1, 2})) << c.name;
  }
}

TEST_F(UploadTest, RetriesTemporaryStatusesAndShowsIt) {
  const std::string bytes = bytes_of(3 * 128 * KIB);
  const auto view = add_file("r.pdf", bytes);
  // The zero Retry-After makes both pauses 0 ms, so the test does not sit through the 900 and 1800
  // ms steps.
  relay.add_fault(FaultRule::respond("POST", PUSH_BINARY, 503, "", {{"Retry-After", "0"}})
                      .when("chunkIndex", "1")
                      .times(2));
  std::string shown;
  ASSERT_TRUE(upload_showing_progress(view, shown));
  // Chunk 1 goes out three times, two refused and one accepted, while its neighbours go once. The
  // text names the attempt about to start, so two refusals show 2/5 and 3/5.
  EXPECT_EQ(sent_chunks(), (std::multiset<uint64_t>{0, 1, 1, 1, 2}));
  EXPECT_EQ(relay.blob_bytes(pairing.pairing_token, view.id), bytes);
  EXPECT_NE(shown.find("retrying  r.pdf"), std::string::npos) << shown;
  EXPECT_NE(shown.find(" retry 2/5\x1b[K\r"), std::string::npos) << shown;
  EXPECT_NE(shown.find(" retry 3/5\x1b[K\r"), std::string::npos) << shown;
}

TEST_F(UploadTest, FailsAtOnceOnAChunkTheRelayRefuses) {
  // 100 bytes fit in one chunk, so index 0 is all there is to send.
  const auto view = add_file("a.bin", bytes_of(100));
  struct Case {
    int status;
    std::string body;
    // An error message in the answer's JSON is passed on to the user; without one, the text names
    // the file and the status.
    std::string error;
  } cases[] = {
      {413, "", "Relay blob push failed for a.bin. (HTTP 413)"},
      {404, R"({"error":"unknown pairing token"})",
       "relay answered HTTP 404: unknown pairing token"},
      // An answer no upload needs, far longer than any relay sends: not a chunk received.
      {200, std::string(MAX_POST_ANSWER_BYTES + 1, ' '),
       "Relay blob push failed for a.bin. The relay answered with more than 64 KiB."},
  };
  for (const auto& c : cases) {
    relay.clear_requests();
    relay.add_fault(FaultRule::respond("POST", PUSH_BINARY, c.status, c.body));
    const Status result = upload_relay_blob(context, pairing, view);
    ASSERT_FALSE(result) << c.status;
    EXPECT_EQ(result.error().text(), c.error);
    // A single send shows that none of these answers is retried, not even the overlong one with
    // status 200.
    EXPECT_EQ(sent_chunks(), std::multiset<uint64_t>{0}) << c.status;
  }
}

TEST_F(UploadTest, AnEmptyFileSendsNothing) {
  const auto view = add_file("empty.pdf", "");
  std::string shown;
  ASSERT_TRUE(upload_showing_progress(view, shown));
  // Asks for requests of every kind: an empty file must not cause a status probe either.
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_EQ(shown, "");
}

TEST_F(UploadTest, RefusesItemsWithoutABlobBeforeAnyRequest) {
  // The row stays in the store while its blob file is unlinked, so this item is found and fails
  // only on opening the file.
  const auto file = add_file("gone.pdf", "bytes");
  ::unlink((root() / *file.storage_path).c_str());
  auto note = storage::save_text_note(*store, "hello");
  ASSERT_TRUE(note);
  // This copy points at the same missing file, but must fail with the lookup error: the id is
  // checked before the file is opened.
  storage::ItemView unknown = file;
  unknown.id = "no-such-item";

  struct Case {
    // A reference, so the views must outlive the table.
    const storage::ItemView& view;
    std::string error;
  } cases[] = {
      {unknown, "Item no-such-item was not found."},
      {*note, "Item " + note->id + " does not have relay blob bytes."},
      {file, "No such file or directory"},
  };
  for (const auto& c : cases) {
    const Status result = upload_relay_blob(context, pairing, c.view);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().text(), c.error);
  }
  // All three refusals come before the status probe, so the relay has seen nothing.
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(UploadTest, ABlobThatShrinksMidwayFailsInsteadOfSendingShortChunks) {
  const auto view = add_file("shrinks.pdf", bytes_of(4 * 128 * KIB));
  // The file is cut once the upload has measured it and waits for the status answer, which the
  // relay holds back long enough for that on a loaded machine.
  relay.add_fault(FaultRule::delayed("GET", STATUS, 2s));
  // Waits until the relay has recorded the probe, then cuts the file to one full chunk and 10
  // bytes. Cutting earlier could let the upload measure the short file and succeed.
  std::thread shrink([&] {
    while (relay.requests("GET", STATUS).empty()) std::this_thread::sleep_for(1ms);
    ::truncate((root() / *view.storage_path).c_str(), 128 * KIB + 10);
  });
  const Status result = upload_relay_blob(context, pairing, view);
  // Joins before any ASSERT: a fatal failure returns from the test, and destroying a thread that
  // is still joinable would end the process.
  shrink.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().ends_with("became shorter while it was being sent"))
      << result.error().text();
  for (const auto& r : relay.requests("POST", PUSH_BINARY)) {
    // Chunk 0 is still whole on disk and may have been sent, but chunk 1 now has 10 bytes, and
    // sending those would store a damaged blob.
    EXPECT_EQ(r.body.size(), 128 * KIB) << *r.query("chunkIndex");
  }
  // The relay may know nothing of the blob or hold part of it, depending on how far the sends got;
  // it must not regard it as complete.
  const auto held = relay.blob(pairing.pairing_token, view.id);
  EXPECT_TRUE(!held || !held->complete);
}

}  // namespace
}  // namespace ferrylo::relay
