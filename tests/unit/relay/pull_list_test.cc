/*
 * Runs fetch_relay_pull against a loopback relay that each test starts for itself. A test plants
 * records or a canned answer, pulls, then checks the parsed result and often the requests the
 * relay recorded. Records are filed under a pairing token, so the pairing that plants them must
 * also be the one that pulls. Items come back either collected in the result or handed one at a
 * time to a callback.
 */
#include "relay/pull_list.h"

#include <gtest/gtest.h>

#include "relay/loopback_relay.h"
#include "relay_test_support.h"

namespace ferrylo::relay {
namespace {

using test_relay::FaultKind;
using test_relay::FaultRule;
using test_relay::Json;
using test_relay::LoopbackRelay;
using namespace relay::testing;

// Every item gets the same updated_at, so the order a test sees cannot come from sorting by time.
Json relay_item(const std::string& id, const std::string& type) {
  return Json{{"id", id},
              {"type", type},
              {"device_id", "phone-1"},
              {"updated_at", "2025-01-02T03:04:05.123Z"}};
}

TEST(FetchRelayPull, GivesTheItemsInTheRelaysOrder) {
  LoopbackRelay relay;
  // A user-chosen token with characters that would split or end a raw query.
  const auto pairing = test_pairing("my token&x=1+2#frag%");
  // Stored as b, a, c: a pull that sorted by id would swap the first two and fail below.
  relay.put_item(pairing.pairing_token, relay_item("b", "file"));
  relay.put_item(pairing.pairing_token, relay_item("a", "text"));
  // A deleted record must still come through, since it is how the deletion reaches this device.
  Json tombstone = relay_item("c", "text");
  tombstone["deleted"] = true;
  relay.put_item(pairing.pairing_token, tombstone);

  auto pulled = fetch_relay_pull(test_context(relay.base_url()), pairing);
  ASSERT_TRUE(pulled) << pulled.error().text();
  ASSERT_EQ(pulled->items.size(), 3u);
  EXPECT_EQ(pulled->items[0].id, "b");
  EXPECT_EQ(pulled->items[1].id, "a");
  EXPECT_EQ(pulled->items[2].deleted, true);

  const auto sent = relay.requests("GET", "/v1/relay/pull");
  ASSERT_EQ(sent.size(), 1u);
  // Left raw, the & would start a new parameter and the # would end the query, so the relay would
  // look up a different token.
  EXPECT_EQ(sent[0].target,
            "/v1/relay/pull?token=my%20token%26x%3D1%2B2%23frag%25&deviceId=" + pairing.device_id);
  EXPECT_EQ(sent[0].query("token"), pairing.pairing_token);
}

TEST(FetchRelayPull, HandsRecordsOnInOrderAndReturnsTheTakersOwnFailure) {
  LoopbackRelay relay;
  const auto pairing = test_pairing();
  for (const char* id : {"a", "b", "c"})
    relay.put_item(pairing.pairing_token, relay_item(id, "text"));
  const CliContext context = test_context(relay.base_url());

  std::vector<std::string> taken;
  auto pulled = fetch_relay_pull(context, pairing, [&](model::RelayItemPayload&& item) -> Status {
    taken.push_back(item.id);
    return {};
  });
  ASSERT_TRUE(pulled) << pulled.error().text();
  EXPECT_TRUE(pulled->items.empty());  // handed on, not kept
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b", "c"}));

  // A store that fails mid-answer is that failure, not an unreadable answer, and ends the reading.
  taken.clear();
  // Failing on the first record leaves b and c unoffered, so taken holds a alone.
  pulled = fetch_relay_pull(context, pairing, [&](model::RelayItemPayload&& item) -> Status {
    taken.push_back(item.id);
    return util::fail_message("disk full");
  });
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().text(), "disk full");
  EXPECT_EQ(taken, (std::vector<std::string>{"a"}));
}

// Status 299 still reads as success while 300 is a failure even before its body matters. An error
// text from the relay is appended to the status only when the body carries one.
TEST(FetchRelayPull, ReadsTheAnswerStrictly) {
  LoopbackRelay relay;
  const CliContext context = test_context(relay.base_url());
  struct Case {
    int status;
    std::string body;
    std::string expected;  // empty: an empty item list
  } cases[] = {
      {200, R"({"items":[],"cursor":"x"})", ""},
      {200, "[[]]", ""},
      {299, R"({"items":[]})", ""},
      {200, "{}", "invalid response payload"},
      {200, "", "invalid response payload"},
      // An item that does not read is left out; the answer still reads.
      {200,
       R"({"items":[{"id":"x","type":"video","device_id":"d","updated_at":"2025-01-02T03:04:05Z"}]})",
       ""},
      {300, "", "relay answered HTTP 300"},
      {503, R"({"error":"relay is restarting"})", "relay answered HTTP 503: relay is restarting"},
  };
  for (const auto& c : cases) {
    // Each planted answer serves the one pull that follows it.
    relay.add_fault(FaultRule::respond("GET", "/v1/relay/pull", c.status, c.body));
    auto pulled = fetch_relay_pull(context, test_pairing());
    if (c.expected.empty()) {
      ASSERT_TRUE(pulled) << c.body << ": " << pulled.error().text();
      EXPECT_TRUE(pulled->items.empty()) << c.body;
    } else {
      ASSERT_FALSE(pulled) << c.body;
      EXPECT_EQ(pulled.error().text(), c.expected) << c.body;
    }
  }
  // One request per case, eight in all: neither an unreadable body nor a 503 is retried.
  EXPECT_EQ(relay.requests().size(), std::size(cases));
}

// A base ending in a slash gives a doubled slash in the path, which the relay has no route for.
// The caller must therefore supply the base without one.
TEST(FetchRelayPull, UsesTheBaseAsItStands) {
  LoopbackRelay relay;
  auto pulled = fetch_relay_pull(test_context(relay.base_url() + "/"), test_pairing());
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().text(), "relay answered HTTP 404: no route for GET //v1/relay/pull");
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_TRUE(relay.requests()[0].target.starts_with("//v1/relay/pull?token="))
      << relay.requests()[0].target;
}

}  // namespace
}  // namespace ferrylo::relay
