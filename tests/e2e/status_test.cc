// `status` through the real binary, against the loopback relay.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/harness.h"
#include "relay/loopback_relay.h"

namespace ferrylo::e2e {
namespace {

using nlohmann::json;

// The first run, in JSON, yields the pair token; the devices are then put on the relay under that
// token, so the second, pretty run of the same sandbox sees them.
TEST(Status, WithTheRelayUp) {
  test_relay::LoopbackRelay relay;
  Sandbox sb;
  sb.set_env("FERRYLO_API_BASE_URL", relay.base_url());
  auto first = sb.run({"status", "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  const json s = json::parse(first.out);
  const std::string token = s["pair_token"];
  EXPECT_EQ(s["api_base"], relay.base_url());
  EXPECT_EQ(s["local_item_count"], 0);
  EXPECT_EQ(s["storage_fallback"], false);
  EXPECT_EQ(s["transport_mode"], "auto");
  EXPECT_EQ(s["data_dir"], sb.data_dir().string());
  EXPECT_TRUE(s["pair_url"].get<std::string>().ends_with("?token=" + token));
  EXPECT_EQ(s["remote"]["paired_device_count"], 0);
  // The relay lists one device, the CLI itself, while the paired count above is 0: a device does
  // not count as paired with itself.
  ASSERT_EQ(s["remote"]["devices"].size(), 1u);
  EXPECT_EQ(s["remote"]["devices"][0]["device_id"], s["device_id"]);

  relay.put_device(token, {"phone-1", "Phone", "mobile", "auto", 1'700'000'000'000});
  relay.put_device(token, {"web-1", "Browser", "browser", "relay", 1'700'000'000'000});
  auto pretty = sb.run({"status"});
  ASSERT_EQ(pretty.status, 0) << pretty.err;
  // With the CLI's own entry the relay now knows three devices, and two of them count as paired.
  EXPECT_NE(pretty.out.find(field_row("Paired devices", "2")), std::string::npos) << pretty.out;
  EXPECT_NE(pretty.out.find(field_row("Linked", "yes")), std::string::npos);
  EXPECT_NE(pretty.out.find(field_row("Storage path", "primary profile")), std::string::npos);
  EXPECT_NE(
      pretty.out.find(
          "[info] CLI orchestration still uses the hosted relay session path today, even when "
          "the preferred transport label is auto.\n"),
      std::string::npos);
}

TEST(Status, WithTheRelayDown) {
  // The inner scope ends the relay but keeps its port number, so the command is refused at once
  // instead of waiting for a timeout.
  int port;
  {
    test_relay::LoopbackRelay relay;  // a port that was just free, now closed
    port = relay.port();
  }
  Sandbox sb;
  sb.set_env("FERRYLO_API_BASE_URL", "http://127.0.0.1:" + std::to_string(port));
  auto j = sb.run({"status", "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  // An unreachable relay is not a failure of the command: it exits with 0 and reports a null
  // remote.
  EXPECT_TRUE(json::parse(j.out)["remote"].is_null());
  auto pretty = sb.run({"status"});
  EXPECT_EQ(pretty.status, 0);
  // Matching the end of the output also checks that nothing is printed after the warning.
  EXPECT_TRUE(
      pretty.out.ends_with("[warn] remote status unavailable: request failed: could not "
                           "connect to the relay (connection refused)\n"))
      << pretty.out;
}

TEST(Status, WatchRefusesJsonAndEndsCleanlyOnCtrlC) {
  test_relay::LoopbackRelay relay;
  Sandbox sb;
  sb.set_env("FERRYLO_API_BASE_URL", relay.base_url());
  auto refused = sb.run({"status", "--watch", "--json"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Ferrylo CLI error: status --watch is only available in pretty mode\n");

  int out_fd = -1;
  const int pid = sb.spawn({"status", "--watch"}, out_fd);
  // Two views, so the signal lands in a wait between them.
  for (int i = 0; i < 100 && relay.requests("POST", "/v1/pair/register").size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The POST is seen before its view is finished; this pause lets the command get on to its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(pid, SIGINT);
  auto r = wait_child(pid, out_fd, std::chrono::seconds(10));
  // Ctrl+C is the normal way out of the watch, so it has to end with exit status 0.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("live watching session updates. Press Ctrl+C to exit.\n"),
            std::string::npos);
  // The loop above ends silently when its tries run out, so the count is checked here.
  EXPECT_GE(relay.requests("POST", "/v1/pair/register").size(), 2u);
}

}  // namespace
}  // namespace ferrylo::e2e
