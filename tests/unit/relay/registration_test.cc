/*
 * Checks pair registration from the JSON body through the HTTP exchange to the parsed session or
 * error text. The body is tested alone first, so the exchange test can compare what was sent with
 * pair_register_body itself. The remaining tests call register_pair_device against a loopback
 * relay, with or without an injected fault, or against an address that cannot be reached or
 * parsed.
 */
#include "relay/registration.h"

#include <gtest/gtest.h>

#include "relay/loopback_relay.h"
#include "relay_test_support.h"

namespace ferrylo::relay {
namespace {

using model::TransportMode;
using test_relay::FaultRule;
using test_relay::LoopbackRelay;
using namespace relay::testing;

TEST(PairRegisterBody, HasExactlyTheSpecifiedBytes) {
  const auto pairing = test_pairing();
  const std::string head =
      R"({"token":"HX-AB12-CD34-EF56","deviceId":"3f2b8c1e-5d6a-4b7c-8e9f-9a7d4c2e1b0f",)"
      R"("deviceType":"desktop","label":"Ferrylo CLI")";
  // Auto is expressed by leaving transportPreference out, so the shared head only needs its
  // closing brace.
  EXPECT_EQ(pair_register_body(pairing, TransportMode::Auto), head + "}");
  EXPECT_EQ(pair_register_body(pairing, TransportMode::P2p),
            head + R"(,"transportPreference":"p2p"})");
  EXPECT_EQ(pair_register_body(pairing, TransportMode::Relay),
            head + R"(,"transportPreference":"relay"})");
  // Quote and backslash gain a JSON escape, while the two UTF-8 bytes pass through raw. Those
  // bytes sit in an ordinary literal because a raw string would not interpret \xC3.
  EXPECT_TRUE(pair_register_body(test_pairing("a\"b\\c\xC3\xA9"), TransportMode::Auto)
                  .starts_with(R"({"token":"a\"b\\c)"
                               "\xC3\xA9\","));
}

TEST(RegisterPairDevice, AnnouncesTheDeviceAndReadsTheSession) {
  LoopbackRelay relay;
  const auto pairing = test_pairing();
  // Stored under the same token before registering, so the session holds two devices and the phone
  // comes first.
  relay.put_device(pairing.pairing_token, {"phone-1", "Pixel", "phone", "relay", 1700000000000});
  const CliContext context = test_context(relay.base_url(), TransportMode::Relay);

  auto status = register_pair_device(context, pairing);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->paired_device_count, 2u);
  EXPECT_TRUE(status->paired);
  ASSERT_EQ(status->devices.size(), 2u);
  // PairDevice takes type before label and the timestamp before the transport, unlike the
  // initializer given to put_device above.
  EXPECT_EQ(status->devices[0], (PairDevice{"phone-1", "phone", "Pixel", 1700000000000, "relay"}));
  EXPECT_EQ(status->devices[1].device_id, pairing.device_id);
  EXPECT_EQ(status->devices[1].label, "Ferrylo CLI");
  EXPECT_EQ(status->devices[1].transport_preference, "relay");

  const auto sent = relay.requests("POST", "/v1/pair/register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/pair/register");
  EXPECT_EQ(sent[0].body, pair_register_body(pairing, TransportMode::Relay));
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("User-Agent"), "ferrylo-cli/1.0.0");
  // The token travels in the JSON body, not in a header.
  EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
}

TEST(RegisterPairDevice, TurnsEveryFailureIntoItsText) {
  LoopbackRelay relay;
  const CliContext context = test_context(relay.base_url());
  constexpr const char* POST = "POST";
  constexpr const char* ROUTE = "/v1/pair/register";
  const auto respond = [&](int status, std::string body) {
    return FaultRule::respond(POST, ROUTE, status, std::move(body));
  };
  // The 500 reply's JSON would be a readable error if complete. Since the body arrives short, its
  // text is dropped and only the status is reported.
  FaultRule cut_error = FaultRule::short_body(POST, ROUTE);
  cut_error.status = 500;
  cut_error.body = R"({"error":"cut short before the end"})";
  // The rows pin the edges of success: 299 with a full payload is accepted, 300 is not. A 2xx
  // reply still fails when a count is absent or, like 2.0, not written as an integer.
  struct Case {
    FaultRule rule;
    std::string expected;  // empty: success
  } cases[] = {
      {respond(404, R"({"error":"pair token revoked"})"),
       "relay answered HTTP 404: pair token revoked"},
      {respond(500, ""), "relay answered HTTP 500"},
      {respond(502, "  upstream unavailable \n"), "relay answered HTTP 502: upstream unavailable"},
      {respond(300, "moved"), "relay answered HTTP 300: moved"},
      {respond(200, ""), "invalid response payload"},
      {respond(200, R"({"devices":[],"paired":true})"), "invalid response payload"},
      {respond(200, R"({"devices":[],"paired":true,"pairedDeviceCount":1,"itemCount":2.0})"),
       "invalid response payload"},
      {respond(299, R"({"devices":[],"paired":false,"pairedDeviceCount":1,"itemCount":0})"), ""},
      {FaultRule::short_body(POST, ROUTE), "invalid response payload"},
      {cut_error, "relay answered HTTP 500"},
      {FaultRule::drop(POST, ROUTE),
       "request failed: the relay closed the connection without answering"},
  };
  for (const auto& c : cases) {
    // Resetting the log per case lets the count at the end of the loop cover this call alone.
    relay.clear_requests();
    relay.add_fault(c.rule);
    auto status = register_pair_device(context, test_pairing());
    const std::string name = std::to_string(c.rule.status) + " " + c.rule.body;
    if (c.expected.empty()) {
      EXPECT_TRUE(status) << name << ": " << status.error().text();
    } else {
      // ASSERT leaves the whole test here, because error() must not be read from a successful
      // result.
      ASSERT_FALSE(status) << name;
      EXPECT_EQ(status.error().text(), c.expected) << name;
      EXPECT_EQ(status.error().kind(), StorageError::Kind::Message);
    }
    // A retry, even after a dropped connection, would make this 2.
    EXPECT_EQ(relay.requests().size(), 1u) << name << ": one attempt only";
  }
}

TEST(RegisterPairDevice, RequestThatCannotBeSentFailsAsSuch) {
  const std::string not_a_url =
      "request failed: the relay address is not a valid http or https URL";
  // Each element must deduce to the same pair of strings for the braced list to be iterable, hence
  // the explicit std::string wrappers. Only the closed port gets as far as connecting; an empty
  // base, a missing scheme, another scheme and a space in the host share one message.
  for (const auto& [base, text] :
       {std::pair{
            closed_port_url(),
            std::string("request failed: could not connect to the relay (connection refused)")},
        std::pair{std::string(), not_a_url}, std::pair{std::string("relay.example/api"), not_a_url},
        std::pair{std::string("ftp://127.0.0.1:9"), not_a_url},
        std::pair{std::string("file:///etc"), not_a_url},
        std::pair{std::string("http://exa mple/"), not_a_url}}) {
    auto status = register_pair_device(test_context(base), test_pairing());
    ASSERT_FALSE(status) << base;
    EXPECT_EQ(status.error().text(), text) << base;
  }
}

}  // namespace
}  // namespace ferrylo::relay
