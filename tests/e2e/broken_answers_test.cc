// A relay that answers with unclosed brackets and texts cut short (a crashed server, a proxy
// that cuts a body, a hostile relay), run against the sanitizer build of the real binary: every
// command ends cleanly with its own error or warning, and no sanitizer ever speaks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "relay/loopback_relay.h"
#include "util/sha256.h"

namespace ferrylo::e2e {
namespace {

using nlohmann::json;
using test_relay::FaultRule;
using test_relay::Json;

constexpr const char* STAMP = "2025-01-02T03:04:05Z";

const std::vector<std::string>& broken_bodies() {
  static const std::vector<std::string> bodies{
      std::string(127, '['),
      std::string(60, '[') + R"({"a":[{"b":tru)",
      R"({"error":"cut \ud83d)",
  };
  return bodies;
}

bool sanitizer_spoke(const RunResult& ran) {
  for (const std::string* s : {&ran.out, &ran.err}) {
    if (s->find("Sanitizer") != std::string::npos || s->find("runtime error") != std::string::npos)
      return true;
  }
  return false;
}

class BrokenAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.set_download_chunk_size(1000);
    sb_.set_env("FERRYLO_API_BASE_URL", relay_.base_url());
    sb_.set_env("NO_COLOR", "1");
  }

  // The one route answers every time with the body; the command runs once against it.
  RunResult run_against(const std::string& method, const std::string& path, int status,
                        const std::string& body, const std::vector<std::string>& args) {
    relay_.clear_faults();
    relay_.add_fault(FaultRule::respond(method, path, status, body).times(1000));
    auto ran = sb_.run(args);
    relay_.clear_faults();
    return ran;
  }

  test_relay::LoopbackRelay relay_;
  Sandbox sb_;
};

TEST_F(BrokenAnswersTest, EveryCommandEndsCleanly) {
  // Without a readable registration, status and pair still show the local state, with a warning.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* command;
    int exit;
    const char* shown;  // in the output or on standard error
  } cases[] = {
      {"POST", "/v1/pair/register", 500, "pull", 1, "Ferrylo CLI error: "},
      {"POST", "/v1/pair/register", 200, "send-text", 1,
       "Ferrylo CLI error: invalid response payload. The note stays stored on this device"},
      {"POST", "/v1/pair/register", 200, "status", 0,
       "[warn] remote status unavailable: invalid response payload\n"},
      {"POST", "/v1/pair/register", 500, "pair", 0,
       "[warn] remote status unavailable: relay answered HTTP 500: "},
      {"GET", "/v1/relay/pull", 200, "pull", 1, "Ferrylo CLI error: invalid response payload\n"},
      {"GET", "/v1/relay/pull", 502, "pull", 1, "Ferrylo CLI error: "},
  };
  for (const std::string& body : broken_bodies()) {
    for (const Case& c : cases) {
      std::vector<std::string> args{c.command};
      if (args[0] == "send-text") args.push_back("hi");
      const auto ran = run_against(c.method, c.path, c.status, body, args);
      const std::string what =
          fmt::format("{} after {} {} {} with {}", c.command, c.status, c.method, c.path, body);
      EXPECT_FALSE(sanitizer_spoke(ran)) << what << "\n" << ran.err;
      EXPECT_EQ(ran.status, c.exit) << what << "\n" << ran.err;
      EXPECT_NE((ran.out + ran.err).find(c.shown), std::string::npos) << what << "\n" << ran.err;
    }
  }
}

TEST_F(BrokenAnswersTest, ABrokenFirstChunkFailsItsItemOnly) {
  const auto paired = sb_.run({"status", "--json"});
  ASSERT_EQ(paired.status, 0) << paired.err;
  const std::string token = json::parse(paired.out)["pair_token"];
  const std::string bytes(2500, 'z');
  relay_.put_blob(token, "f1", STAMP, bytes);
  relay_.put_item(token, Json{{"id", "f1"},
                              {"type", "file"},
                              {"device_id", "phone-1"},
                              {"updated_at", STAMP},
                              {"name", "data.bin"},
                              {"mime_type", "application/octet-stream"},
                              {"size_bytes", bytes.size()},
                              {"sha256", util::sha256_hex(bytes)}});
  for (const std::string& body : broken_bodies()) {
    for (const int status : {200, 500}) {
      const auto ran = run_against("GET", "/v1/relay/blob/chunk", status, body, {"pull"});
      const std::string what = std::to_string(status) + " " + body;
      EXPECT_FALSE(sanitizer_spoke(ran)) << what << "\n" << ran.err;
      EXPECT_EQ(ran.status, 1) << what << "\n" << ran.err;
      EXPECT_TRUE(ran.err.starts_with("[warn] Could not fetch data.bin (f1): ")) << what << "\n"
                                                                                 << ran.err;
      EXPECT_TRUE(ran.err.ends_with("Ferrylo CLI error: 1 of 1 new item could not be fetched\n"))
          << what << "\n"
          << ran.err;
    }
  }
  // Answered whole again, the item arrives.
  const auto ran = sb_.run({"pull", "--json"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(json::parse(ran.out)["imported_count"], 1);
}

}  // namespace
}  // namespace ferrylo::e2e
