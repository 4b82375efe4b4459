// The chunked download of a pulled item, against the loopback relay and a real store.
#include "relay/download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "model/json_forms.h"
#include "relay/loopback_relay.h"
#include "relay/slow_server.h"
#include "relay_test_support.h"
#include "storage/items.h"
#include "storage/pairing.h"
#include "storage/sync_log.h"
#include "unit/console/capture_stdout.h"
#include "unit/storage/store_fixture.h"
#include "util/base64.h"
#include "util/sha256.h"
#include "util/utf8.h"

namespace ferrylo::relay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::RelayItemPayload;
using test_relay::FaultRule;
using test_relay::LoopbackRelay;
using test_relay::RelayOptions;

// put() gives the relay this text and the item its parsed value, so both sides name the same
// instant for the blob.
constexpr const char* UPDATED = "2025-01-02T03:04:05.123Z";
// Serves the first chunk as JSON: `totalChunks` beside the bytes in `bytes_b64`.
constexpr const char* CHUNK_ROUTE = "/v1/relay/blob/chunk";
// Serves the chunks after the first as raw bytes, picked by the query value `chunkIndex`, which
// starts at 1 here.
constexpr const char* BINARY_ROUTE = "/v1/relay/blob/chunk-binary";

// Distinct bytes at every offset, so a chunk written out of place changes the digest.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  // 131 is odd, so the product alone repeats every 256 bytes; adding i / 251 shifts each round.
  // Byte 0 is 0 and byte 1 is 131, while byte 256 is 1 rather than 0 again.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

// Pairs a freshly opened store with a loopback relay, and points `context_` at both. Tests change
// `context_` freely (JSON output, client, base address), since gtest builds a new fixture for each
// test; within a test, a loop over cases has to undo what the next case must not see.
class DownloadTest : public storage::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = open();
    // ASSERT returns from SetUp on failure, so a store that did not open is not dereferenced
    // below.
    ASSERT_TRUE(store_);
    pairing_ = *storage::load_or_create_pairing(*store_->db);
    // The download works on the store that the helpers below inspect.
    context_.storage = store_;
  }

  // A file item whose blob the relay (the fixture's unless given) holds, cut into chunks of
  // `chunk_size`.
  RelayItemPayload put(const std::string& id, const std::string& bytes, size_t chunk_size = 4,
                       LoopbackRelay* relay = nullptr) {
    LoopbackRelay& holder = relay != nullptr ? *relay : relay_;
    holder.set_download_chunk_size(chunk_size);
    holder.put_blob(pairing_.pairing_token, id, UPDATED, bytes);
    RelayItemPayload item;
    item.id = id;
    item.type = model::ItemType::File;
    item.name = "report.pdf";
    item.mime_type = "application/pdf";
    // Size and digest are taken from the real bytes, so an unchanged item passes both checks; a
    // test that wants a mismatch edits the returned item.
    item.size_bytes = static_cast<int64_t>(bytes.size());
    item.sha256 = util::sha256_hex(bytes);
    item.updated_at = *util::parse_rfc3339(UPDATED);
    item.device_id = "phone-1";
    return item;
  }

  // The item's own failure as a message, like the store's errors.
  Result<storage::ItemView> download(const RelayItemPayload& item) {
    // Failures come in two layers: an outer error returns from here, and an item's own failure
    // sits inside the ItemFetch. Both are folded into one Result; a test that has to tell them
    // apart calls download_relay_item itself.
    TRY_ASSIGN(ItemFetch fetched, download_relay_item(item, context_, pairing_));
    if (!fetched) return util::fail_message(fetched.error().text);
    return std::move(*fetched);
  }

  std::vector<std::string> staging() const { return names_in(store_->staging_dir); }
  std::vector<std::string> blobs() const { return names_in(store_->blobs_dir); }
  size_t rows() { return query(*store_, "SELECT id FROM items").size(); }

  // Nothing of a failed download is left: no partial file, no blob, no row, no log entry.
  void expect_nothing_left(const std::string& what) {
    // These are EXPECTs, so one failing case reports every kind of leftover at once.
    EXPECT_EQ(staging(), std::vector<std::string>{}) << what;
    EXPECT_EQ(blobs(), std::vector<std::string>{}) << what;
    EXPECT_EQ(rows(), 0u) << what;
    EXPECT_TRUE(storage::list_recent_sync_log(*store_->db, 10)->empty()) << what;
  }

  LoopbackRelay relay_;
  // Members are initialised in order of declaration, so `relay_` has to stay above this line for
  // its base_url() to be usable here.
  CliContext context_ = testing::test_context(relay_.base_url());
  std::shared_ptr<storage::Storage> store_;
  storage::PairingRecord pairing_;
};

TEST_F(DownloadTest, StoresTheBlobTheRowAndItsLogEntry) {
  const std::string bytes = pattern(4 * 9 + 3);  // ten chunks, the last one short
  RelayItemPayload item = put("item-1", bytes);
  // Hex digests compare without regard to case: the upper case text has to match the bytes, the
  // blob's name still uses the lower case form, and the row keeps the text as it was sent.
  for (char& c : *item.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto view = download(item);
  ASSERT_TRUE(view) << view.error().text();

  const std::string digest = util::sha256_hex(bytes);
  EXPECT_EQ(blobs(), std::vector<std::string>{digest + ".pdf"});
  EXPECT_EQ(storage::testing::read_text(store_->blobs_dir / (digest + ".pdf")), bytes);
  EXPECT_EQ(staging(), std::vector<std::string>{});

  auto row = storage::get_item(*store_->db, "item-1");
  // The outer value says the query worked, the inner one that a row was found; both are needed
  // before the row is read.
  ASSERT_TRUE(row && *row);
  // The row holds a path relative to the store, while the view checked further down gives the full
  // path.
  EXPECT_EQ((*row)->content_ref, "blobs/" + digest + ".pdf");
  EXPECT_EQ((*row)->sha256, item.sha256) << "the relay's text, upper case kept";
  EXPECT_EQ((*row)->size_bytes, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ((*row)->created_at, item.updated_at);
  EXPECT_EQ((*row)->device_id, "phone-1");
  ASSERT_TRUE((*row)->source_context);
  EXPECT_EQ((*row)->source_context->source_kind, model::SourceKind::Direct);
  ASSERT_TRUE((*row)->trust_context);
  EXPECT_EQ((*row)->trust_context->provenance, model::TrustProvenance::PairedDevice);
  EXPECT_EQ(view->content_ref, (store_->blobs_dir / (digest + ".pdf")).string());

  auto log = storage::list_recent_sync_log(*store_->db, 10);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].op, "upsert");
  // The log entry carries the same JSON as the stored row, so the row read back from the database
  // is the reference.
  EXPECT_EQ((*log)[0].payload, model::item_to_json_value(**row));

  // 4 * 9 + 3 is 39 bytes, ten chunks of at most 4: one comes in the JSON answer and nine are raw.
  EXPECT_EQ(relay_.requests("GET", CHUNK_ROUTE).size(), 1u);
  EXPECT_EQ(relay_.requests("GET", BINARY_ROUTE).size(), 9u);
}

TEST_F(DownloadTest, ChunksAnsweredOutOfOrderAreWrittenInOrder) {
  const std::string bytes = pattern(4 * 12);
  const RelayItemPayload item = put("item-1", bytes);
  // Chunks 1 and 2 come late, so later ones overtake them.
  relay_.add_fault(FaultRule::delayed("GET", BINARY_ROUTE, 300ms).when("chunkIndex", "1"));
  // Half the delay of chunk 1, so chunk 2 can also arrive before the chunk it follows and has to
  // wait for its place.
  relay_.add_fault(FaultRule::delayed("GET", BINARY_ROUTE, 150ms).when("chunkIndex", "2"));
  auto view = download(item);
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(storage::testing::read_text(view->content_ref), bytes);

  std::vector<std::string> answered;
  for (const auto& r : relay_.requests("GET", BINARY_ROUTE))
    answered.push_back(*r.query("chunkIndex"));
  // Twelve chunks less the one in the JSON answer: being overtaken causes no second request.
  EXPECT_EQ(answered.size(), 11u);
}

TEST_F(DownloadTest, OneOrZeroAnnouncedChunksNeedNoRawRequest) {
  struct Case {
    const char* name;
    std::string first_answer;  // empty: the relay's own
  };
  const std::string bytes = "tiny";
  // The relay's own answer announces one chunk, because 4 bytes fit in a chunk of 64. The "zero"
  // answer announces none and still carries the bytes, which have to be stored all the same.
  const Case cases[] = {
      {"one", ""},
      {"zero", R"({"totalChunks":0,"bytes_b64":")" + util::base64_encode(bytes) + "\"}"},
  };
  for (const Case& c : cases) {
    // The relay is shared by the cases and keeps a record of requests, so the check for no raw
    // request needs an empty one.
    relay_.clear_requests();
    const RelayItemPayload item = put(std::string("item-") + c.name, bytes, 64);
    if (!c.first_answer.empty()) {
      relay_.add_fault(FaultRule::respond("GET", CHUNK_ROUTE, 200, c.first_answer));
    }
    ferrylo::testing::StdoutCapture out;
    // Colour codes would break up the plain phrases searched for below.
    storage::testing::ScopedEnv no_color("NO_COLOR", "1");
    ferrylo::testing::ScopedStdoutTerminal terminal(true);
    // The progress line is expected with JSON output off and stdout taken for a terminal; the
    // setting goes back right after the download, ahead of any assertion that could return.
    context_.json = false;
    auto view = download(item);
    context_.json = true;
    // The capture is finished before the first assertion, so a failure message of gtest, which
    // goes to stdout, does not end up in it.
    const std::string drawn = out.finish();
    ASSERT_TRUE(view) << c.name << ": " << view.error().text();
    EXPECT_EQ(storage::testing::read_text(view->content_ref), bytes) << c.name;
    EXPECT_TRUE(relay_.requests("GET", BINARY_ROUTE).empty()) << c.name;
    EXPECT_NE(drawn.find("downloading"), std::string::npos) << c.name << drawn;
    // A count of zero is drawn as one chunk, so both cases end on 1/1. `\x1b[K` erases the rest of
    // the terminal line, and the newline closes it.
    EXPECT_TRUE(drawn.ends_with("  1/1\x1b[K\n")) << c.name << drawn;
    EXPECT_NE(drawn.find("complete "), std::string::npos) << c.name << drawn;
  }
}

TEST_F(DownloadTest, FailuresLeaveNoFileNoBlobAndNoRow) {
  // 24 bytes in six chunks: chunk 0 in the JSON answer and raw chunks 1 to 5. The stated sizes of
  // 23 and 25 below miss this by one byte each way.
  const std::string bytes = pattern(4 * 6);
  struct Case {
    const char* name;
    // Runs after put(), so it can spoil either the finished item or the relay's next answers.
    std::function<void(RelayItemPayload&)> arrange;
    std::string error;
  } cases[] = {
      {"404 on a raw chunk",
       [&](RelayItemPayload&) {
         // The rule answers one request, so a second try would get the chunk and the download
         // would succeed: this case also shows that a 404 is not retried. With an empty body, the
         // message names the file and the status.
         relay_.add_fault(FaultRule::respond("GET", BINARY_ROUTE, 404).when("chunkIndex", "3"));
       },
       "Relay chunk download failed for report.pdf. (HTTP 404)"},
      {"relay error on the first chunk",
       [&](RelayItemPayload&) {
         // Here the body has an `error` string, which takes the place of the sentence about the
         // file.
         relay_.add_fault(FaultRule::respond("GET", CHUNK_ROUTE, 410, R"({"error":"expired"})"));
       },
       "relay answered HTTP 410: expired"},
      {"bad first chunk encoding",
       [&](RelayItemPayload&) {
         relay_.add_fault(
             FaultRule::respond("GET", CHUNK_ROUTE, 200, R"({"totalChunks":6,"bytes_b64":"a b"})"));
       },
       "invalid relay chunk encoding"},
      {"negative chunk count",
       [&](RelayItemPayload&) {
         relay_.add_fault(
             FaultRule::respond("GET", CHUNK_ROUTE, 200, R"({"totalChunks":-1,"bytes_b64":""})"));
       },
       "invalid response payload"},
      {"stated size too small", [](RelayItemPayload& item) { item.size_bytes = 4 * 6 - 1; },
       "Direct transfer size mismatch for item item-1"},
      {"stated size too large", [](RelayItemPayload& item) { item.size_bytes = 4 * 6 + 1; },
       "Direct transfer size mismatch for item item-1"},
      {"digest of other bytes",
       [](RelayItemPayload& item) { item.sha256 = util::sha256_hex("other"); },
       "Direct transfer checksum mismatch for item item-1"},
      {"digest cut short", [](RelayItemPayload& item) { item.sha256 = item.sha256->substr(0, 63); },
       "Direct transfer checksum mismatch for item item-1"},
      {"empty digest", [](RelayItemPayload& item) { item.sha256 = ""; },
       "Direct transfer checksum mismatch for item item-1"},
      {"absurd chunk count for the size",
       [&](RelayItemPayload&) {
         // The largest 64-bit unsigned value. It parses as a count, so it has to be refused by its
         // size, before anything is reserved or looped over by it; adding one to it would wrap
         // round to 0.
         relay_.add_fault(FaultRule::respond(
             "GET", CHUNK_ROUTE, 200, R"({"totalChunks":18446744073709551615,"bytes_b64":""})"));
       },
       "Relay item item-1 announces an impossible chunk count (18446744073709551615)"},
      {"absurd chunk count without a size",
       [&](RelayItemPayload& item) {
         // Without a stated size there is nothing to weigh the count against, and it still has to
         // be refused.
         item.size_bytes.reset();
         relay_.add_fault(FaultRule::respond(
             "GET", CHUNK_ROUTE, 200, R"({"totalChunks":18446744073709551615,"bytes_b64":""})"));
       },
       "Relay item item-1 announces an impossible chunk count (18446744073709551615)"},
      {"an empty raw chunk",
       [&](RelayItemPayload&) {
         // A successful answer with no bytes is not an error by itself. It leaves 20 of the 24
         // stated bytes, and the size check catches that.
         relay_.add_fault(FaultRule::respond("GET", BINARY_ROUTE, 200, "").when("chunkIndex", "2"));
       },
       "Direct transfer size mismatch for item item-1"},
  };
  for (const Case& c : cases) {
    // A case may end before its rule is used; a rule left over would then hit the next case.
    relay_.clear_faults();
    RelayItemPayload item = put("item-1", bytes);
    c.arrange(item);
    auto view = download(item);
    ASSERT_FALSE(view) << c.name;
    EXPECT_EQ(view.error().text(), c.error) << c.name;
    // The cases reuse the id "item-1", so this also keeps one case from seeing the remains of
    // another.
    expect_nothing_left(c.name);
  }
}

TEST_F(DownloadTest, MoreBytesThanTheStatedSizeEndTheTransferEarly) {
  // The relay holds 400 chunks of 4 bytes, the item says 500 bytes: the download stops after
  // about 125 chunks instead of fetching all of them.
  RelayItemPayload item = put("item-1", pattern(4 * 400));
  item.size_bytes = 500;
  auto view = download(item);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().text(), "Direct transfer size mismatch for item item-1");
  // Chunk 0 and 124 raw chunks make exactly 500 bytes, and the next one goes over. The bound of
  // 140 leaves room for requests already under way on other workers at that moment.
  EXPECT_LT(relay_.requests("GET", BINARY_ROUTE).size(), 140u);
  expect_nothing_left("oversized");
}

TEST_F(DownloadTest, PartialFilesHaveNamesOfTheirOwnAndLeftoversGoAtTheNextOpen) {
  const std::string bytes = pattern(4 * 3);
  const RelayItemPayload item = put("item-1", bytes);
  // The test plants files here before any download has run, so it makes sure that the folder
  // exists.
  ASSERT_TRUE(platform::create_dir_all(store_->staging_dir));
  const fs::path outside = tmp_ / "outside.txt";
  storage::testing::write_text(outside, "keep me");
  // A download that wrote to the plain name "report.pdf.part" would follow this link and overwrite
  // the file outside the store.
  fs::create_symlink(outside, store_->staging_dir / "report.pdf.part");
  storage::testing::write_text(store_->staging_dir / "report.pdf.1234.part", "killed run");

  auto view = download(item);
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(storage::testing::read_text(view->content_ref), bytes);
  EXPECT_EQ(storage::testing::read_text(outside), "keep me");
  // The download removed only its own partial file; the planted ones are still there, whoever they
  // belong to.
  EXPECT_EQ(staging(), (std::vector<std::string>{"report.pdf.1234.part", "report.pdf.part"}));

  // The leftover of a killed run is nobody's; a link is never followed or removed.
  ASSERT_TRUE(open());
  EXPECT_EQ(staging(), std::vector<std::string>{"report.pdf.part"});
  EXPECT_EQ(storage::testing::read_text(outside), "keep me");
}

TEST_F(DownloadTest, KnownContentReusesTheBlobAndAnAbsentSizeOrDigestComesFromTheBytes) {
  const std::string bytes = pattern(4 * 5);
  ASSERT_TRUE(download(put("item-1", bytes)));

  RelayItemPayload item = put("item-2", bytes);
  // With neither value stated there is nothing to check the bytes against, so the stored size and
  // digest have to be computed from what arrived.
  item.size_bytes.reset();
  item.sha256.reset();
  auto view = download(item);
  ASSERT_TRUE(view) << view.error().text();
  // Blobs are named by digest, so two items with the same 20 bytes and the same extension share
  // one file.
  EXPECT_EQ(blobs().size(), 1u);
  EXPECT_EQ(view->storage_path, "blobs/" + util::sha256_hex(bytes) + ".pdf");
  EXPECT_EQ(view->size_bytes, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(view->sha256, util::sha256_hex(bytes));
  EXPECT_EQ(staging(), std::vector<std::string>{});
}

TEST_F(DownloadTest, APeersNameNeverLeavesTheStagingFolderOrTheBlobName) {
  const std::string bytes = pattern(4 * 2);
  RelayItemPayload item = put("item-1", bytes);
  // Holds a path upwards, a control byte and a terminal escape sequence, the last of them inside
  // what would be the extension.
  item.name = "../../x\x01y.s\x1b[31m";  // no usable extension either
  auto view = download(item);
  ASSERT_TRUE(view) << view.error().text();
  // The extension is dropped as unusable, which leaves the bare digest as the file name.
  EXPECT_EQ(blobs(), std::vector<std::string>{util::sha256_hex(bytes)});
  // Only file names are cleaned; the item keeps its name as the peer sent it.
  EXPECT_EQ(view->name, item.name);
}

TEST_F(DownloadTest, RetriesARetryableChunkAndDrawsTheRetryingPhase) {
  const std::string bytes = pattern(4 * 3);
  const RelayItemPayload item = put("item-1", bytes);
  // "Retry-After: 0" asks for no wait, which keeps the test quick although it runs on the real
  // clock.
  relay_.add_fault(FaultRule::respond("GET", BINARY_ROUTE, 503, "", {{"Retry-After", "0"}})
                       .when("chunkIndex", "1"));
  ferrylo::testing::StdoutCapture out;
  storage::testing::ScopedEnv no_color("NO_COLOR", "1");
  ferrylo::testing::ScopedStdoutTerminal terminal(true);
  context_.json = false;
  auto view = download(item);
  const std::string drawn = out.finish();
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_NE(drawn.find("retrying  "), std::string::npos) << drawn;
  // The second of five attempts: the count includes the first try.
  EXPECT_NE(drawn.find(" retry 2/5"), std::string::npos) << drawn;
  // Raw chunks 1 and 2, and chunk 1 once more. Chunk 2 is not fetched again because of its
  // neighbour.
  EXPECT_EQ(relay_.requests("GET", BINARY_ROUTE).size(), 3u);
}

TEST_F(DownloadTest, AChunkRetriedAfterItsBodyBrokeOffStartsClean) {
  // Chunks of 3 MiB: the half that a broken attempt sends is more than one read, so part of it
  // has reached the file when the attempt ends.
  constexpr size_t CHUNK = 3u << 20;
  // Four chunks, 12 MiB in all: chunk 0 in the JSON answer and raw chunks 1 to 3, so chunk 3 is
  // the "last" one among the cases.
  const std::string bytes = pattern(4 * CHUNK);
  // Long enough that no answer of a loaded sanitizer build looks stalled (the first chunk's
  // request gets one attempt); a stalled attempt holds until its case's relay stops.
  context_.client = testing::test_client({.connect = 10s, .stall = 3s});
  // The retries follow at once.
  const RetryClock clock{.now = [] { return std::chrono::steady_clock::now(); },
                         .sleep = [](std::chrono::milliseconds) {}};
  struct Case {
    const char* name;
    const char* stalled;  // the chunk whose first attempt stalls (or is cut) halfway
    bool held;            // it arrives before chunk 1 begins, and waits for its place
    bool sized;           // with size_bytes and sha256; else neither
    bool cut = false;     // the connection closes halfway instead of stalling
    // The cut attempt announces a body of this length, its own, in place of the chunk's.
    size_t announced = 0;
  } cases[] = {
      {"streamed, sized", "1", false, true},
      {"streamed, unsized", "1", false, false},
      {"held, sized", "2", true, true},
      {"held, unsized", "2", true, false},
      {"cut, streamed, unsized", "1", false, false, true},
      {"cut, held, sized", "2", true, true, true},
      {"cut, announcing fewer bytes, sized", "1", false, true, true, 1000},
      {"cut, announcing fewer bytes, unsized", "1", false, false, true, 1000},
      {"cut, announcing more bytes, sized", "1", false, true, true, CHUNK + (2u << 20)},
      {"last cut, announcing fewer bytes, sized", "3", false, true, true, 1000},
  };
  for (const Case& c : cases) {
    // A relay of its own: what a case leaves stalled never holds up the next.
    LoopbackRelay relay;
    // Has to follow the relay of each case, or the download would ask the fixture's relay, which
    // does not hold this blob.
    context_.api_base = relay.base_url();
    RelayItemPayload item = put(std::string("item-") + c.name, bytes, CHUNK, &relay);
    if (!c.sized) {
      item.size_bytes.reset();
      item.sha256.reset();
    }
    // Both send only part of the body. A cut closes the connection, so the client learns of it at
    // once; a stall keeps it open until the client's own limit ends the attempt.
    FaultRule broken = c.cut ? FaultRule::short_body("GET", BINARY_ROUTE)
                             : FaultRule::stall_halfway("GET", BINARY_ROUTE);
    // Far longer than the client's stall limit of 3 s, so it is the client that gives up and not
    // the server that goes on sending.
    broken.hold = 10min;
    if (c.announced > 0) {
      broken.status = 200;
      // The length differs from the real 3 MiB, so places worked out from it for later chunks are
      // wrong. Any '?' left where it does not belong changes the digest compared below.
      broken.body = std::string(c.announced, '?');
    }
    // Added before the delay below, so the chunk's first attempt meets this rule and a later one
    // meets the delay.
    relay.add_fault(broken.when("chunkIndex", c.stalled));
    if (c.announced > 0) {
      // The next attempt comes once the chunks after have been placed by what the cut one
      // announced (a download then starts over), or sooner.
      relay.add_fault(FaultRule::delayed("GET", BINARY_ROUTE, 300ms).when("chunkIndex", c.stalled));
    }
    if (c.held) {
      // Holds chunk 1 back so that chunk 2 is under way first and has no place in the file yet.
      relay.add_fault(FaultRule::delayed("GET", BINARY_ROUTE, 500ms).when("chunkIndex", "1"));
    }
    auto fetched = download_relay_item(item, context_, pairing_, clock);
    ASSERT_TRUE(fetched && *fetched)
        << c.name << ": " << (fetched ? fetched->error().text : fetched.error().text());
    const storage::ItemView& view = **fetched;
    // Digests are compared instead of the contents, so a failure prints two short strings and not
    // 12 MiB of bytes.
    EXPECT_EQ(util::sha256_hex(storage::testing::read_text(view.content_ref)),
              util::sha256_hex(bytes))
        << c.name;
    EXPECT_EQ(view.size_bytes, static_cast<int64_t>(bytes.size())) << c.name;
    size_t attempts = 0;
    for (const auto& r : relay.requests("GET", BINARY_ROUTE)) {
      // Adds 1 for each request of the broken chunk; a request without the query value compares
      // unequal and adds 0.
      attempts += r.query("chunkIndex") == c.stalled;
    }
    if (c.announced > 0) {
      // A download that starts over may ask for the chunk again, so only the lower bound is fixed.
      // Without a false length it is exactly one broken attempt and one whole one.
      EXPECT_GE(attempts, 2u) << c.name;
    } else {
      EXPECT_EQ(attempts, 2u) << c.name;
    }
  }
  // The last case's relay is gone by now, so the context must not keep its address.
  context_.api_base = relay_.base_url();
  EXPECT_EQ(staging(), std::vector<std::string>{});
}

TEST_F(DownloadTest, ATinyFirstChunkThenLargeOnesArriveWhole) {
  // Chunks far larger than the first, one of them late: those that run ahead wait in the client
  // until their place is known, and none is fetched twice.
  const std::string bytes = pattern(1 + 4 * (20u << 20));
  RelayItemPayload item = put("item-1", bytes);
  // put() sets an even chunk size of its own, so the uneven sizes have to come after it: 1 byte
  // first, then 20 MiB for each of the four raw chunks.
  relay_.set_download_chunk_sizes({1, 20u << 20});
  relay_.add_fault(FaultRule::delayed("GET", BINARY_ROUTE, 300ms).when("chunkIndex", "1"));
  auto view = download(item);
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(util::sha256_hex(storage::testing::read_text(view->content_ref)),
            util::sha256_hex(bytes));
  EXPECT_EQ(relay_.requests("GET", BINARY_ROUTE).size(), 4u);
}

TEST_F(DownloadTest, AFirstChunkWhoseBodyBreaksOffIsFetchedAgain) {
  const std::string bytes = pattern(4 * 3);
  struct Case {
    const char* name;
    int breaks;
    // The wait doubles from 900 ms. Five attempts have four waits between them, so the fifth
    // failure is final and adds no wait.
    std::vector<int64_t> pauses_ms;
    bool stored;
  } cases[] = {
      {"once", 1, {900}, true},
      {"five times", 5, {900, 1800, 3600, 7200}, false},
  };
  for (const Case& c : cases) {
    relay_.clear_faults();
    relay_.clear_requests();
    const RelayItemPayload item = put(std::string("item-") + c.name, bytes);
    relay_.add_fault(FaultRule::short_body("GET", CHUNK_ROUTE).times(c.breaks));
    std::vector<int64_t> pauses;
    // The sleep only records what was asked for, so the test checks the waits without spending
    // 13.5 seconds on them.
    const RetryClock clock{
        .now = [] { return std::chrono::steady_clock::now(); },
        .sleep = [&](std::chrono::milliseconds ms) { pauses.push_back(ms.count()); }};
    auto fetched = download_relay_item(item, context_, pairing_, clock);
    // Even when all attempts fail, this is the item's own failure and not an outer error.
    ASSERT_TRUE(fetched) << c.name << ": " << fetched.error().text();
    EXPECT_EQ(pauses, c.pauses_ms) << c.name;
    // One break takes 2 requests; five breaks would need 6, but the limit of attempts stops at 5.
    EXPECT_EQ(relay_.requests("GET", CHUNK_ROUTE).size(), std::min(c.breaks + 1, 5)) << c.name;
    if (c.stored) {
      ASSERT_TRUE(*fetched) << c.name << ": " << fetched->error().text;
      EXPECT_EQ(storage::testing::read_text((*fetched)->content_ref), bytes) << c.name;
    } else {
      ASSERT_FALSE(*fetched) << c.name;
      // The last broken body is reported as JSON that could not be read, not as a connection
      // error.
      EXPECT_EQ(fetched->error().text, "invalid response payload") << c.name;
    }
  }
  EXPECT_EQ(staging(), std::vector<std::string>{});
}

TEST_F(DownloadTest, TheFirstChunkKeepsTheClientsOwnFailureText) {
  using test_relay::SlowMode;
  using test_relay::SlowServer;
  // Short limits keep the test quick, and they show up in the expected texts as "300 ms".
  context_.client = testing::test_client({.connect = 300ms, .stall = 300ms});
  struct Case {
    const char* name;
    std::optional<SlowMode> server;  // none: the loopback relay, with the client's hook cancelling
    std::string error;
    bool the_items_own;  // else it ends a pull
  } cases[] = {
      {"no connection", SlowMode::NoConnect, "could not connect within 300 ms", true},
      {"stalled answer", SlowMode::HeadersThenStall,
       "the connection stalled: no data moved for 300 ms", true},
      {"cancelled", std::nullopt, "request cancelled", false},
  };
  const RelayItemPayload item = put("item-1", pattern(4 * 3));
  for (const Case& c : cases) {
    // Lives for one case only, which is why the address is set anew in both branches below.
    std::optional<SlowServer> server;
    if (c.server) {
      server.emplace(*c.server);
      context_.api_base = server->base_url();
    } else {
      context_.api_base = relay_.base_url();
    }
    // A hook that returns true cancels the request; cases with a slow server get an empty hook.
    // The previous hook is kept and put back before the assertions, which may return early.
    const WaitHook before =
        context_.client.set_wait_hook(c.server ? WaitHook() : [] { return true; });
    auto fetched = download_relay_item(item, context_, pairing_);
    context_.client.set_wait_hook(before);
    if (c.the_items_own) {
      ASSERT_TRUE(fetched && !*fetched) << c.name;
      EXPECT_EQ(fetched->error().text, c.error) << c.name;
    } else {
      // A cancellation comes back as the outer error, so a caller working through several items
      // stops instead of going on to the next one.
      ASSERT_FALSE(fetched) << c.name;
      EXPECT_EQ(fetched.error().text(), c.error) << c.name;
    }
    expect_nothing_left(c.name);
  }
}

// The name is trimmed, and each character unfit for a file name becomes one underscore, so
// "a/b:c?.txt" gives "a_b_c_.txt". A missing or blank name falls back to the id, cleaned the same
// way, and an empty id to "item". The result is cut to 120 bytes.
TEST(StagedFileStem, IsAlwaysOneSafeNameInsideTheStagingFolder) {
  struct Case {
    // Some names need care as literals: the one with a NUL states its length of 10, or it would
    // end at "nul", and "\x85" is split from "b", which would otherwise be read as part of the hex
    // escape.
    std::optional<std::string> name;
    std::string id;
    std::string stem;
  } cases[] = {
      {"a/b:c?.txt", "id", "a_b_c_.txt"},
      {" report.pdf ", "id", "report.pdf"},
      {"q\"*<>|\\.bin", "id", "q______.bin"},
      {std::nullopt, "dir/sub\\id", "dir_sub_id"},
      {" \t ", "id-1", "id-1"},
      {std::string("nul\0x\x1b[2J\x7f", 10), "id", "nul_x_[2J_"},
      {"a\xC2\x85"
       "b",
       "id", "a_b"},  // U+0085, a C1 control
      {std::nullopt, "", "item"},
      {std::string(130, 'a'), "id", std::string(120, 'a')},
  };
  for (const Case& c : cases) {
    RelayItemPayload item;
    item.id = c.id;
    item.name = c.name;
    EXPECT_EQ(staged_file_stem(item), c.stem) << c.name.value_or("(none)");
  }
  // Cut on a character boundary: 61 two-byte characters are cut to 60.
  RelayItemPayload wide;
  std::string name;
  for (int i = 0; i < 61; ++i) name += "\xC3\xA9";
  wide.name = name;
  const std::string stem = staged_file_stem(wide);
  EXPECT_EQ(stem.size(), 120u);
  EXPECT_TRUE(util::is_valid_utf8(stem));
}

TEST(DownloadWorkerCount, FollowsSizeAndVideo) {
  // The steps lie at 8 MiB (8'388'608) and 32 MiB (33'554'432), each tested one byte below and
  // exactly on it: the limit itself already gets the higher count. Negative sizes count as small,
  // and the video cases get 4 workers whatever the size.
  struct Case {
    int64_t size;
    bool video;
    size_t workers;
  } cases[] = {
      {0, false, 2},          {-1, false, 2},         {8'388'607, false, 2}, {8'388'608, false, 3},
      {33'554'431, false, 3}, {33'554'432, false, 4}, {1, true, 4},          {-1, true, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_worker_count(c.size, c.video), c.workers) << c.size << " " << c.video;
  }
}

}  // namespace
}  // namespace ferrylo::relay
