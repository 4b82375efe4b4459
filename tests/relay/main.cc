// ferrylo-test-relay [--port N] [--chunk-size N] [--prefix /api] [--max-body-bytes N]
//                    [--pull-answer FILE] [--register-answer FILE]
//                    [--records newest|last] [--uploads per-version|per-item]
//                    [--clock-offset-ms N] [--cut-downloads N|all] [--corrupt-downloads N|all]
//
// Serves the loopback relay until SIGINT or SIGTERM, for the demo, the benchmarks and tries by
// hand. SIGUSR1 makes it forget every blob, keeping the records; SIGUSR2 restarts it empty on
// the same address. The first line on standard output is "listening <base url>".

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "relay/loopback_relay.h"
#include "relay/relay_text.h"

namespace {

int usage() {
  std::fputs(
      "usage: ferrylo-test-relay [--port N] [--chunk-size N] [--prefix /api] [--max-body-bytes "
      "N] [--pull-answer FILE] [--register-answer FILE] [--records newest|last] [--uploads "
      "per-version|per-item] [--clock-offset-ms N] [--cut-downloads N|all] "
      "[--corrupt-downloads N|all]\n",
      stderr);
  return 2;
}

// A count of answers, or "all" for every one.
std::optional<std::size_t> parse_count(std::string_view text) {
  if (text == "all") return SIZE_MAX;
  auto n = ferrylo::test_relay::parse_u64(text);
  if (!n) return std::nullopt;
  return static_cast<std::size_t>(*n);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ferrylo::test_relay;
  RelayOptions options;
  std::optional<std::string> pull_answer;
  std::optional<std::string> register_answer;
  // A long run would otherwise keep every request body it ever received.
  options.log_requests = false;
  // The demo and the benchmarks have no faults to reveal, and reused connections save time.
  options.keep_alive = true;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[++i];
    if (arg == "--port") {
      auto port = parse_u64(value);
      if (!port || *port > 65535) return usage();
      options.port = static_cast<int>(*port);
    } else if (arg == "--chunk-size") {
      auto size = parse_u64(value);
      if (!size || *size == 0) return usage();
      options.download_chunk_size = static_cast<std::size_t>(*size);
    } else if (arg == "--max-body-bytes") {
      // The send benchmark uploads its reference file in one request.
      auto size = parse_u64(value);
      if (!size || *size == 0) return usage();
      options.max_body_bytes = static_cast<std::size_t>(*size);
    } else if (arg == "--pull-answer") {
      // Every pull is answered 200 with the file's bytes: the benchmarks' odd answers.
      std::ifstream in{std::string(value), std::ios::binary};
      if (!in) return usage();
      pull_answer = std::string(std::istreambuf_iterator<char>(in), {});
    } else if (arg == "--register-answer") {
      // The same for every registration.
      std::ifstream in{std::string(value), std::ios::binary};
      if (!in) return usage();
      register_answer = std::string(std::istreambuf_iterator<char>(in), {});
    } else if (arg == "--records") {
      if (value == "newest") {
        options.records = RecordRule::NewestWins;
      } else if (value == "last") {
        options.records = RecordRule::LastWins;
      } else {
        return usage();
      }
    } else if (arg == "--uploads") {
      if (value == "per-version") {
        options.uploads = UploadRule::PerVersion;
      } else if (value == "per-item") {
        options.uploads = UploadRule::PerItem;
      } else {
        return usage();
      }
    } else if (arg == "--clock-offset-ms") {
      auto offset = parse_i64(value);
      if (!offset) return usage();
      options.clock_offset = std::chrono::milliseconds(*offset);
    } else if (arg == "--cut-downloads" || arg == "--corrupt-downloads") {
      auto count = parse_count(value);
      if (!count) return usage();
      (arg == "--cut-downloads" ? options.cut_downloads : options.corrupt_downloads) = *count;
    } else if (arg == "--prefix") {
      if (!value.empty() && value.front() != '/') return usage();
      options.prefix = std::string(value);
    } else {
      return usage();
    }
  }

  // Blocked before the relay starts its threads, so only sigwait below sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    LoopbackRelay relay(options);
    if (pull_answer) {
      relay.add_fault(FaultRule::respond("GET", "/v1/relay/pull", 200, std::move(*pull_answer))
                          .times(SIZE_MAX));
    }
    if (register_answer) {
      relay.add_fault(
          FaultRule::respond("POST", "/v1/pair/register", 200, std::move(*register_answer))
              .times(SIZE_MAX));
    }
    std::printf("listening %s\n", relay.base_url().c_str());
    std::fflush(stdout);
    for (;;) {
      int received = 0;
      sigwait(&signals, &received);
      if (received == SIGUSR1) {
        relay.forget_all_blobs();
      } else if (received == SIGUSR2) {
        relay.restart();
      } else {
        break;
      }
    }
    relay.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ferrylo-test-relay: %s\n", e.what());
    return 1;
  }
  return 0;
}
