#include "relay/http_client.h"

#include <gtest/gtest.h>

#include "relay/failure_text.h"
#include "relay/loopback_relay.h"
#include "relay_test_support.h"

namespace ferrylo::relay {
namespace {

using test_relay::FaultRule;
using test_relay::LoopbackRelay;
using namespace relay::testing;

TEST(HttpClient, SendsItsIdentityAndReadsTheAnswer) {
  LoopbackRelay relay;
  relay.add_fault(FaultRule::respond("POST", "/echo", 201, "made",
                                     {{"X-Extra", "  spaced value  "}, {"Retry-After", "7"}}));
  const HttpClient client = test_client();
  auto answer = client.send(post_request(relay.base_url() + "/echo", "application/octet-stream",
                                         std::string("\0\x01raw", 5)));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 201);
  EXPECT_TRUE(answer->success());
  EXPECT_TRUE(answer->body_complete);
  EXPECT_EQ(answer->body, "made");
  EXPECT_EQ(answer->header("x-extra"), "spaced value");
  EXPECT_EQ(answer->header("RETRY-AFTER"), "7");

  const auto sent = relay.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, std::string("\0\x01raw", 5));
  EXPECT_EQ(sent[0].header("User-Agent"), "ferrylo-cli/1.0.0");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(sent[0].header("Expect"), std::nullopt);
}

TEST(HttpClient, CapsWhatItReads) {
  LoopbackRelay relay;
  const HttpClient client = test_client();

  relay.add_fault(FaultRule::respond("GET", "/big", 200, std::string(100, 'x')));
  HttpRequest capped = get_request(relay.base_url() + "/big");
  capped.max_answer_bytes = 99;
  auto over = client.send(capped);
  ASSERT_TRUE(over) << over.error().text();
  EXPECT_FALSE(over->body_complete);

  relay.add_fault(FaultRule::respond("GET", "/big", 200, std::string(100, 'x')));
  capped.max_answer_bytes = 100;
  auto exact = client.send(capped);
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->body_complete);
  EXPECT_EQ(exact->body.size(), 100u);

  // An error body only feeds an error text, so a small cap holds whatever the request allows.
  relay.add_fault(
      FaultRule::respond("GET", "/big", 500, std::string(MAX_ERROR_BODY_BYTES + 1, 'e')));
  auto error = client.send(get_request(relay.base_url() + "/big"));
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->body_complete);
  EXPECT_EQ(failure_body_text(*error), "");
}

TEST(HttpClient, AcceptsOnlyHttpAndHttpsUrls) {
  const HttpClient client = test_client();
  for (const std::string& url :
       {std::string("ftp://127.0.0.1:9/x"), std::string("file:///etc/hostname"),
        std::string("gopher://127.0.0.1:9/"), std::string("127.0.0.1:9/x"), std::string(""),
        std::string("http://[::1")}) {
    auto answer = client.send(get_request(url));
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error().text().find(url.empty() ? "\x01" : url), std::string::npos)
        << "the URL stays out of the text: " << answer.error().text();
  }
}

TEST(HttpBatch, ReturnsNothingWhenNothingIsPending) {
  const HttpClient client = test_client();
  HttpBatch batch(client);
  EXPECT_EQ(batch.pending(), 0u);
  EXPECT_TRUE(batch.wait(std::chrono::milliseconds(10)).empty());
}

}  // namespace
}  // namespace ferrylo::relay
