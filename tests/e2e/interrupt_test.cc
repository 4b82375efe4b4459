// Ctrl+C against relays that hang, through the real binary.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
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
using test_relay::SlowMode;
using test_relay::SlowServer;
using Clock = std::chrono::steady_clock;

struct Interrupted {
  RunResult run;
  Clock::duration took{};  // from the signal to the end of the process
};

// Starts the command, waits until `ready` says its request is under way, then sends Ctrl+C.
Interrupted interrupt_when(const Sandbox& sb, const std::vector<std::string>& args,
                           const std::function<bool()>& ready) {
  int out_fd = -1;
  const int pid = sb.spawn(args, out_fd);
  for (const auto give_up = Clock::now() + 10s; !ready() && Clock::now() < give_up;) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);
  const auto sent = Clock::now();
  ::kill(pid, SIGINT);
  Interrupted out;
  out.run = wait_child(pid, out_fd, 10s);
  out.took = Clock::now() - sent;
  return out;
}

size_t staging_entries(const Sandbox& sb) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(sb.data_dir() / "staging", ec);
       !ec && it != fs::directory_iterator(); ++it) {
    ++n;
  }
  return n;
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
      // A connect that never ends cannot be seen from here: give it a moment to start, once
      // the program is far enough to have made its data folder (a loaded machine can take
      // longer than the moment).
      const auto started = Clock::now();
      const auto hit = interrupt_when(sb, c.args, [&] {
        return m.mode == SlowMode::NoConnect
                   ? Clock::now() - started > 500ms && fs::exists(sb.data_dir() / "staging")
                   : server.accepted() > before;
      });
      const std::string name = std::string(m.name) + ": " + c.args[0];
      EXPECT_EQ(hit.run.status, c.status) << name << "\n" << hit.run.out;
      EXPECT_LT(hit.took, 1s) << name;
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
  EXPECT_LT(hit.took, 1s);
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
  EXPECT_LT(hit.took, 1s);
  EXPECT_EQ(hit.run.out, "Interrupted. Nothing was stored.\n")
      << "neither a warning nor an error: the user stopped it";
  EXPECT_EQ(staging_entries(sb), 0u) << "the partial download is removed";
  EXPECT_EQ(relay.requests("GET", "/v1/relay/blob/chunk").size(), 1u)
      << "no request for the items after the one in flight";
  relay.set_route_delay("GET", "/v1/relay/blob/chunk-binary", 0ms);
  const auto listed = sb.run({"list", "--json"});
  EXPECT_EQ(json::parse(listed.out)["items"].size(), 0u) << listed.out;
}

}  // namespace
}  // namespace ferrylo::e2e
