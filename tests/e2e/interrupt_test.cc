// Ctrl+C against relays that hang, through the real binary.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "relay/loopback_relay.h"
#include "relay/slow_server.h"
#include "util/sha256.h"

namespace ferrylo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_relay::FaultRule;
using test_relay::SlowMode;
using test_relay::SlowServer;
using Clock = std::chrono::steady_clock;

struct Interrupted {
  RunResult run;
  Clock::duration took{};  // from the signal to the end of the process
};

// Ctrl+C ends a command within a moment; this is many times that moment on a quiet machine, so
// that only a command that does not stop (and would wait for its relay) fails it.
constexpr auto CTRL_C_ENDS_WITHIN = 5s;

// Starts the command, waits until `ready` says its request is under way, then sends Ctrl+C.
Interrupted interrupt_when(const Sandbox& sb, const std::vector<std::string>& args,
                           const std::function<bool()>& ready) {
  int out_fd = -1;
  const int pid = sb.spawn(args, out_fd);
  for (const auto give_up = Clock::now() + 60s; !ready() && Clock::now() < give_up;) {
    std::this_thread::sleep_for(10ms);
  }
  const auto sent = Clock::now();
  ::kill(pid, SIGINT);
  Interrupted out;
  out.run = wait_child(pid, out_fd, 60s);
  out.took = Clock::now() - sent;
  return out;
}

// Whether a connection to 127.0.0.1:`port` is being opened (SYN sent, no answer yet): the
// command waits in its connect.
bool connecting_to(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  const std::string remote = fmt::format("0100007F:{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    if (peer == remote && state == "02") return true;
  }
  return false;
}

// Whether a connection to 127.0.0.1:`port` is open: a relay that closes each connection after
// its answer has sent that answer whole once none is.
bool connected_to(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  const std::string remote = fmt::format("0100007F:{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    if (peer == remote && state == "01") return true;
  }
  return false;
}

TEST(Interrupt, CtrlCEndsEveryCommandAtOnceWhereverTheRequestHangs) {
  struct Mode {
    const char* name;
    SlowMode mode;
  } modes[] = {{"at connect", SlowMode::NoConnect},
               {"waiting for the answer", SlowMode::NoAnswer},
               {"reading the answer", SlowMode::HeadersThenStall}};
  struct Command {
    std::vector<std::string> args;
    int status;  // the watch ends as its loop should; the others as Ctrl+C ends a program
  } commands[] = {{{"status", "--watch"}, 0},
                  {{"send", "note.txt"}, 128 + SIGINT},
                  {{"pull"}, 128 + SIGINT},
                  {{"pair"}, 128 + SIGINT}};
  Sandbox sb;
  write_file(sb.home() / "note.txt", "hello");
  for (const Mode& m : modes) {
    SlowServer server(m.mode);
    sb.set_env("FERRYLO_API_BASE_URL", server.base_url());
    for (const Command& c : commands) {
      const int before = server.accepted();
      // The request is under way once its connection is accepted, or, where none ever is, once
      // its connect waits; either happens inside the wait that Ctrl+C ends.
      const auto hit = interrupt_when(sb, c.args, [&] {
        return m.mode == SlowMode::NoConnect ? connecting_to(server.port())
                                             : server.accepted() > before;
      });
      const std::string name = std::string(m.name) + ": " + c.args[0];
      EXPECT_EQ(hit.run.status, c.status) << name << "\n" << hit.run.out;
      EXPECT_LT(hit.took, CTRL_C_ENDS_WITHIN) << name;
      EXPECT_EQ(hit.run.out.find("Ferrylo CLI error"), std::string::npos) << name;
    }
  }
  // The note sent each time was stored before the relay was asked, and stays; its import
  // workspace is gone.
  const auto listed = sb.run({"list", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(json::parse(listed.out)["items"].size(), 1u) << listed.out;
  EXPECT_EQ(staging_entries(sb), 0u);
}

// The upload runs before the rows are written: Ctrl+C there still stores the file (its flush is
// bounded local work), ends as Ctrl+C does and says that the file stays and will be shared.
TEST(Interrupt, CtrlCDuringASendsUploadStoresTheFileAndEndsAsInterrupted) {
  test_relay::LoopbackRelay relay;
  Sandbox sb;
  sb.set_env("FERRYLO_API_BASE_URL", relay.base_url());
  const auto status = sb.run({"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  relay.put_device(json::parse(status.out)["pair_token"], {"phone", "Phone", "mobile", "auto", 0});
  write_file(sb.home() / "a.bin", std::string(100'000, 'a'));
  relay.set_route_delay("POST", "/v1/relay/blob/push-binary", 30s);

  const auto hit = interrupt_when(sb, {"send", "a.bin"}, [&] {
    return !relay.requests("POST", "/v1/relay/blob/push-binary").empty();
  });
  EXPECT_EQ(hit.run.status, 128 + SIGINT) << hit.run.out;
  EXPECT_LT(hit.took, CTRL_C_ENDS_WITHIN);
  EXPECT_EQ(hit.run.out,
            "Interrupted. 'a.bin' stays stored on this device; the next send that reaches the "
            "relay shares it.\n");
  relay.set_route_delay("POST", "/v1/relay/blob/push-binary", 0ms);
  const auto listed = sb.run({"list", "--json"});
  const json items = json::parse(listed.out)["items"];
  ASSERT_EQ(items.size(), 1u) << listed.out;
  EXPECT_EQ(items[0]["name"], "a.bin");
  EXPECT_EQ(staging_entries(sb), 0u);
  EXPECT_TRUE(relay.requests("POST", "/v1/relay/push").empty());
}

TEST(Interrupt, CtrlCDuringAPullStopsAtTheItemInFlightAndBlamesNobody) {
  test_relay::LoopbackRelay relay{[] {
    test_relay::RelayOptions options;
    options.download_chunk_size = 1000;
    return options;
  }()};
  Sandbox sb;
  sb.set_env("FERRYLO_API_BASE_URL", relay.base_url());
  const auto status = sb.run({"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  const std::string token = json::parse(status.out)["pair_token"];

  // Three files, then a note: the pull is stopped in the first file.
  const std::string bytes(5000, 'z');
  for (const char* id : {"file-1", "file-2", "file-3"}) {
    relay.put_blob(token, id, "2025-01-02T03:04:05Z", bytes);
    relay.put_item(token, {{"id", id},
                           {"type", "file"},
                           {"device_id", "phone-1"},
                           {"updated_at", "2025-01-02T03:04:05Z"},
                           {"name", std::string(id) + ".bin"},
                           {"mime_type", "application/octet-stream"},
                           {"size_bytes", bytes.size()},
                           {"sha256", util::sha256_hex(bytes)}});
  }
  relay.put_item(token, {{"id", "note-1"},
                         {"type", "text"},
                         {"device_id", "phone-1"},
                         {"updated_at", "2025-01-02T03:04:06Z"},
                         {"text_content", "after the files"}});
  // The first chunk arrives, then every later one hangs.
  relay.set_route_delay("GET", "/v1/relay/blob/chunk-binary", 30s);

  const auto hit = interrupt_when(
      sb, {"pull"}, [&] { return !relay.requests("GET", "/v1/relay/blob/chunk-binary").empty(); });
  EXPECT_EQ(hit.run.status, 128 + SIGINT) << hit.run.out;
  EXPECT_LT(hit.took, CTRL_C_ENDS_WITHIN);
  EXPECT_EQ(hit.run.out, "Interrupted. Nothing was stored.\n")
      << "neither a warning nor an error: the user stopped it";
  EXPECT_EQ(staging_entries(sb), 0u) << "the partial download is removed";
  EXPECT_EQ(relay.requests("GET", "/v1/relay/blob/chunk").size(), 1u)
      << "no request for the items after the one in flight";
  relay.set_route_delay("GET", "/v1/relay/blob/chunk-binary", 0ms);
  const auto listed = sb.run({"list", "--json"});
  EXPECT_EQ(json::parse(listed.out)["items"].size(), 0u) << listed.out;
}

// An answer that came whole is still read and walked, which takes a while for millions of
// records that do not read: Ctrl+C ends that too, and says what stays.
TEST(Interrupt, CtrlCWhileAPullAnswerIsReadEndsItAtOnce) {
  test_relay::LoopbackRelay relay;
  Sandbox sb;
  sb.set_env("FERRYLO_API_BASE_URL", relay.base_url());
  std::string answer = R"({"items":[)";
  for (int i = 0; i < 4'000'000; ++i) answer += "{},";
  answer += R"({"id":"last"}]})";
  relay.add_fault(FaultRule::respond("GET", "/v1/relay/pull", 200, std::move(answer)));

  const auto hit = interrupt_when(sb, {"pull"}, [&] {
    return !relay.requests("GET", "/v1/relay/pull").empty() && !connected_to(relay.port());
  });
  EXPECT_EQ(hit.run.status, 128 + SIGINT) << hit.run.out;
  EXPECT_LT(hit.took, CTRL_C_ENDS_WITHIN);
  EXPECT_EQ(hit.run.out, "Interrupted. Nothing was stored.\n");
}

}  // namespace
}  // namespace ferrylo::e2e
