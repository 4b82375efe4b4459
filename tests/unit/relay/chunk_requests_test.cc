/*
 * Runs chunk downloads against an in-process loopback relay and checks what the relay saw as well
 * as what the caller got. The fixture stores one blob and builds a job whose callbacks write
 * arrived chunks and announced retries into its own members. Each test shapes the relay's
 * behaviour with delays or fault rules before the run, then compares bodies, request counts,
 * pauses and error texts. Tests of the pause schedule pass a fake clock; tests of overlap and
 * cancelling measure real time with generous margins.
 */
#include "relay/chunk_requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "relay/loopback_relay.h"
#include "relay/query.h"
#include "relay_test_support.h"

namespace ferrylo::relay {
namespace {

using namespace std::chrono_literals;
using test_relay::FaultKind;
using test_relay::FaultRule;
using test_relay::LoopbackRelay;
using test_relay::RelayOptions;
using namespace relay::testing;

constexpr const char* ITEM = "item-1";
constexpr const char* BLOB = "0123456789abcdef";  // four chunks of four bytes
// Expected in front of the status when an error answer has no usable body: the blank 404 row ends
// with this text plus " (HTTP 404)".
constexpr const char* CONTEXT = "Relay chunk download failed for a.bin.";

// A clock that only moves when the rule pauses, so schedules are checked without sleeping.
struct FakeClock {
  SteadyTime now{};
  std::vector<int64_t> sleeps_ms;

  // Both lambdas hold this object's address, so it must stay in place and outlive the run that
  // uses the returned clock.
  RetryClock clock() {
    return {.now = [this] { return now; },
            .sleep =
                [this](std::chrono::milliseconds ms) {
                  sleeps_ms.push_back(ms.count());
                  // Time has to advance by the pause itself, or code that waits for a due time
                  // would never see it come.
                  now += ms;
                }};
  }
};

class ChunkRequestsTest : public ::testing::Test {
 protected:
  // Without keep-alive (the relay's default) a dropped connection is never a reused one,
  // which curl would resend.
  LoopbackRelay relay{[] {
    RelayOptions options;
    // 16 bytes at 4 per chunk give indexes 0 to 3; the strings expected below, such as "89ab" for
    // chunk 2, depend on this size.
    options.download_chunk_size = 4;
    return options;
  }()};
  HttpClient client = test_client();
  storage::PairingRecord pairing = test_pairing();
  std::map<uint64_t, std::string> received;
  // Holds the chunk index and the number of the attempt about to start, so a chunk's first retry
  // is recorded as 2.
  std::vector<std::pair<uint64_t, uint32_t>> retries;
  FakeClock fake;

  void SetUp() override {
    relay.put_blob(pairing.pairing_token, ITEM, "2025-01-02T03:04:05Z", BLOB);
  }

  // The job only views the indexes and its callbacks point into the fixture, so the caller's
  // vector must live until the run ends. That is why the tests pass named vectors.
  ChunkRequests download(std::span<const uint64_t> indexes, size_t window) {
    return {
        .indexes = indexes,
        .window = window,
        .build_request =
            [this](uint64_t index) {
              const std::string chunk = std::to_string(index);
              return get_request(relay_url(relay.base_url(), "/v1/relay/blob/chunk-binary",
                                           {{"token", pairing.pairing_token},
                                            {"deviceId", pairing.device_id},
                                            {"itemId", ITEM},
                                            {"chunkIndex", chunk}}));
            },
        .context = CONTEXT,
        .on_success = [this](uint64_t index, HttpResponse&& response) -> Status {
          if (!response.body_complete) return util::fail_message("invalid binary relay response");
          // A second delivery of the same chunk would replace the first unnoticed, so tests that
          // care about repeats count requests or hand-backs instead.
          received[index] = std::move(response.body);
          return {};
        },
        .on_retry = [this](uint64_t index, uint32_t next) { retries.emplace_back(index, next); },
        .recycle = {}};
  }

  // Counts from the relay's own log, so retries are included and a request that never got there is
  // not.
  size_t requests_for(const std::string& chunk) {
    size_t n = 0;
    for (const auto& r : relay.requests("GET", "/v1/relay/blob/chunk-binary"))
      n += r.query("chunkIndex") == chunk;
    return n;
  }
};

TEST_F(ChunkRequestsTest, FetchesEveryChunkWithSeveralInFlight) {
  // Chunk 0 comes last, so the run has to follow the list rather than assume it starts at zero.
  const std::vector<uint64_t> indexes{1, 2, 3, 0};
  ASSERT_TRUE(run_chunk_requests(client, download(indexes, 3)));
  EXPECT_EQ(received,
            (std::map<uint64_t, std::string>{{0, "0123"}, {1, "4567"}, {2, "89ab"}, {3, "cdef"}}));
  EXPECT_TRUE(retries.empty());
  EXPECT_EQ(relay.requests().size(), 4u);
}

TEST_F(ChunkRequestsTest, KeepsNoMoreThanTheWindowInFlight) {
  // With 300 ms per answer and a window of two, four chunks need 2 x 300 = 600 ms. Only a lower
  // bound is checked, so a slow machine cannot break the test.
  relay.set_route_delay("GET", "/v1/relay/blob/chunk-binary", 300ms);
  const std::vector<uint64_t> indexes{0, 1, 2, 3};
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_chunk_requests(client, download(indexes, 2)));
  // Two rounds of two: four at once would take one round.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  EXPECT_EQ(received.size(), 4u);
}

TEST_F(ChunkRequestsTest, FollowsTheRetrySchedule) {
  constexpr const char* GET = "GET";
  constexpr const char* ROUTE = "/v1/relay/blob/chunk-binary";
  const auto respond = [&](int status, std::string body = {}, test_relay::HeaderList headers = {}) {
    return FaultRule::respond(GET, ROUTE, status, std::move(body), std::move(headers));
  };
  // Pauses double from 900 ms, and the fifth failed attempt is final, which leaves at most four
  // pauses. A Retry-After in whole seconds replaces the step: 3 gives 3000 ms, 20 is cut to 8000,
  // and 0 records no pause at all. A date is not used and falls back to 900.
  struct Case {
    const char* name;
    FaultRule rule;
    std::vector<int64_t> sleeps;
    size_t requests;
    std::string error;  // empty: the chunk arrives
  } cases[] = {
      {"503 four times, Retry-After 0",
       respond(503, "", {{"Retry-After", "0"}}).times(4),
       {},
       5,
       ""},
      {"429 four times", respond(429).times(4), {900, 1800, 3600, 7200}, 5, ""},
      {"Retry-After 3", respond(503, "", {{"Retry-After", "3"}}), {3000}, 2, ""},
      {"Retry-After 20 is capped", respond(503, "", {{"Retry-After", "20"}}), {8000}, 2, ""},
      {"Retry-After +4", respond(503, "", {{"Retry-After", "+4"}}), {4000}, 2, ""},
      {"Retry-After as a date",
       respond(503, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}),
       {900},
       2,
       ""},
      {"502 five times",
       respond(502, "busy").times(5),
       {900, 1800, 3600, 7200},
       5,
       "relay answered HTTP 502: busy"},
      {"one dropped connection", FaultRule::drop(GET, ROUTE), {900}, 2, ""},
      {"404 is not retried",
       respond(404, R"({"error":"no such chunk"})"),
       {},
       1,
       "relay answered HTTP 404: no such chunk"},
      {"blank 404", respond(404, " "), {}, 1, std::string(CONTEXT) + " (HTTP 404)"},
      {"501 is not retried", respond(501), {}, 1, std::string(CONTEXT) + " (HTTP 501)"},
      {"2xx body cut short once", FaultRule::short_body(GET, ROUTE), {900}, 2, ""},
      {"2xx body cut short five times",
       FaultRule::short_body(GET, ROUTE).times(5),
       {900, 1800, 3600, 7200},
       5,
       "invalid binary relay response"},
  };
  const std::vector<uint64_t> one{2};
  for (const auto& c : cases) {
    // The relay and the fixture's records are shared by all rows, so each row starts by emptying
    // them.
    relay.clear_requests();
    received.clear();
    retries.clear();
    fake = {};
    relay.add_fault(c.rule);

    const Status result = run_chunk_requests(client, download(one, 2), fake.clock());
    EXPECT_EQ(fake.sleeps_ms, c.sleeps) << c.name;
    EXPECT_EQ(requests_for("2"), c.requests) << c.name;
    // Every row expects at least one request, so the unsigned subtraction cannot wrap.
    EXPECT_EQ(retries.size(), c.requests - 1) << c.name;
    // Five requests give four retries, numbered 2, 3, 4 and 5.
    for (size_t i = 0; i < retries.size(); ++i) EXPECT_EQ(retries[i].second, i + 2) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().text();
      EXPECT_EQ(received[2], "89ab") << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text(), c.error) << c.name;
    }
    // The row's rule must be used up exactly; a leftover would mean fewer attempts than the row
    // arranged.
    EXPECT_EQ(relay.pending_faults(), 0u) << c.name;
    relay.clear_faults();
  }
}

TEST_F(ChunkRequestsTest, FiveDroppedConnectionsEndWithTheClientsOwnText) {
  relay.add_fault(FaultRule::drop("GET", "/v1/relay/blob/chunk-binary").times(5));
  const std::vector<uint64_t> one{1};
  // On a real clock these pauses would take 13.5 seconds.
  const Status result = run_chunk_requests(client, download(one, 2), fake.clock());
  ASSERT_FALSE(result);
  EXPECT_EQ(requests_for("1"), 5u);
  EXPECT_EQ(fake.sleeps_ms, (std::vector<int64_t>{900, 1800, 3600, 7200}));
  // curl's description of the failure: neither the relay's texts nor the address or token.
  const std::string& text = result.error().text();
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text, "request failed");
  // The request URL carries both the host and the token as a query parameter, so a message quoting
  // the URL would fail here.
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find(pairing.pairing_token), std::string::npos) << text;
}

TEST_F(ChunkRequestsTest, PausesHoldUpOnlyTheirOwnChunk) {
  // Chunk 1 waits out a long Retry-After while the others go on and finish.
  relay.add_fault(
      FaultRule::respond("GET", "/v1/relay/blob/chunk-binary", 503, "", {{"Retry-After", "1"}})
          .when("chunkIndex", "1"));
  const std::vector<uint64_t> indexes{1, 2, 3};
  const auto started = std::chrono::steady_clock::now();
  std::vector<uint64_t> order;
  ChunkRequests job = download(indexes, 2);
  job.on_success = [&](uint64_t index, HttpResponse&& response) -> Status {
    order.push_back(index);
    received[index] = std::move(response.body);
    return {};
  };
  ASSERT_TRUE(run_chunk_requests(client, job));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  // Chunks 1 and 2 start together. Chunk 1 pauses for a second, 2 finishes, 3 takes its turn, and
  // only then does 1 succeed.
  EXPECT_EQ(order, (std::vector<uint64_t>{2, 3, 1}));
  EXPECT_EQ(received[1], "4567");
}

TEST_F(ChunkRequestsTest, EachFinishedRequestIsHandedBackOnceForReuse) {
  const std::vector<uint64_t> indexes{0, 1, 2, 3};
  ChunkRequests job = download(indexes, 2);
  std::vector<std::string> recycled;
  job.recycle = [&](HttpRequest&& done) { recycled.push_back(done.url); };
  ASSERT_TRUE(run_chunk_requests(client, job));
  ASSERT_EQ(recycled.size(), 4u);
  // Finish order is not fixed and unique compares neighbours only, so equal URLs must first be
  // brought together. The URLs differ by chunk index.
  std::ranges::sort(recycled);
  EXPECT_EQ(std::ranges::unique(recycled).begin(), recycled.end()) << "one hand-back per chunk";
  EXPECT_EQ(received[3], "cdef");
}

TEST_F(ChunkRequestsTest, FirstFailureCancelsTheRequestsInFlight) {
  relay.add_fault(
      FaultRule::delayed("GET", "/v1/relay/blob/chunk-binary", 60s).when("chunkIndex", "1"));
  relay.add_fault(
      FaultRule::respond("GET", "/v1/relay/blob/chunk-binary", 404, R"({"error":"gone"})")
          .when("chunkIndex", "2"));
  const std::vector<uint64_t> indexes{1, 2, 3};
  const auto started = std::chrono::steady_clock::now();
  const Status result = run_chunk_requests(client, download(indexes, 2));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "relay answered HTTP 404: gone");
  // The limit lies well below chunk 1's 60 s delay, yet leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "chunk 1 was not waited for";
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(requests_for("3"), 0u) << "no request is started after the failure";
}

TEST_F(ChunkRequestsTest, ACancellationIsNeverRetried) {
  constexpr const char* ROUTE = "/v1/relay/blob/chunk-binary";
  struct Case {
    const char* name;
    FaultRule rule;
    // The pausing row expects one retry but one request: on_retry is called before the pause, not
    // when the next attempt is sent.
    size_t retries;
  } cases[] = {
      {"waiting for the answer", FaultRule::delayed("GET", ROUTE, 60s), 0},
      {"pausing before the next attempt",
       FaultRule::respond("GET", ROUTE, 503, "", {{"Retry-After", "8"}}), 1},
  };
  const std::vector<uint64_t> one{2};
  for (const Case& c : cases) {
    relay.clear_requests();
    retries.clear();
    relay.add_fault(c.rule);
    const auto started = std::chrono::steady_clock::now();
    // Returning true from the hook cancels the run. It reads this round's start time by reference,
    // so each round installs its own.
    client.set_wait_hook([&] { return std::chrono::steady_clock::now() - started > 300ms; });
    const Status result = run_chunk_requests(client, download(one, 2));
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(is_cancelled(result.error())) << c.name << ": " << result.error().text();
    // Cancelled after 300 ms, long before the 8 s pause or the answer would end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s) << c.name;
    EXPECT_EQ(requests_for("2"), 1u) << c.name;
    EXPECT_EQ(retries.size(), c.retries) << c.name;
    relay.clear_faults();
  }
  // The last hook still refers to a start time that ended with the loop, so the client must not
  // keep it.
  client.set_wait_hook(nullptr);
}

TEST_F(ChunkRequestsTest, AnErrorOfTheCallerEndsTheRun) {
  const std::vector<uint64_t> indexes{0, 1, 2, 3};
  ChunkRequests job = download(indexes, 2);
  job.on_success = [](uint64_t index, HttpResponse&&) -> Status {
    if (index == 1) return util::fail_message("missing relay chunk 1");
    return {};
  };
  const Status result = run_chunk_requests(client, job);
  ASSERT_FALSE(result);
  // The callback's text has to come through unchanged. Nothing is checked about the other chunks,
  // as how far they got depends on timing.
  EXPECT_EQ(result.error().text(), "missing relay chunk 1");
}

}  // namespace
}  // namespace ferrylo::relay
