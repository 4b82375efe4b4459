// What the system cannot give a command (here a new thread), through the real binary: a clear
// error, no partial file left, and the dashboard and the terminal as they were.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/tmux_pane.h"
#include "relay/loopback_relay.h"
#include "util/sha256.h"

namespace ferrylo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Shared libraries the sanitizer build does not expect before its runtime are allowed.
std::string asan_options() {
  // An unset variable gives ":verify_asan_link_order=0"; "detect_leaks=0" gives
  // "detect_leaks=0:verify_asan_link_order=0", so the caller's own options are kept.
  const char* asan = std::getenv("ASAN_OPTIONS");
  return std::string(asan ? asan : "") + ":verify_asan_link_order=0";
}

// The first test compares standard error with this whole text, the dashboard test only with its
// beginning. The part after the colon is the system's wording for EAGAIN.
constexpr const char* NO_THREAD =
    "could not start a thread for the download: Resource temporarily unavailable";

class SystemLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 1 MiB, a twelfth of the blob stored below.
    relay_.set_download_chunk_size(1u << 20);
    sb_.set_env("FERRYLO_API_BASE_URL", relay_.base_url());
    sb_.set_env("NO_COLOR", "1");
    // Run before any thread is made to fail: the token it prints is what the blob and the item are
    // filed under.
    const auto status = sb_.run({"status", "--json"});
    ASSERT_EQ(status.status, 0) << status.err;
    const std::string token = json::parse(status.out)["pair_token"];
    // Larger than what a download hashes without a thread of its own.
    const std::string bytes(12u << 20, 'b');
    // The blob and the item must agree on id and time, and the item's size and hash are computed
    // from the same bytes.
    relay_.put_blob(token, "big-1", "2025-01-02T03:04:05Z", bytes);
    relay_.put_item(token, {{"id", "big-1"},
                            {"type", "file"},
                            {"device_id", "phone-1"},
                            {"updated_at", "2025-01-02T03:04:05Z"},
                            {"name", "big.bin"},
                            {"mime_type", "application/octet-stream"},
                            {"size_bytes", bytes.size()},
                            {"sha256", util::sha256_hex(bytes)}});
  }

  // Counts through the binary itself, so call it only while the sandbox's environment lets
  // commands run normally.
  size_t items() const {
    const auto listed = sb_.run({"list", "--json"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    return json::parse(listed.out)["items"].size();
  }

  test_relay::LoopbackRelay relay_;
  Sandbox sb_;
};

TEST_F(SystemLimitsTest, APullThatCannotStartAThreadFailsAndLeavesNoPartialFile) {
  // These reach the commands the sandbox runs from here on. The preload and the failure switch are
  // taken out again right after the pull, before anything else is run.
  sb_.set_env("LD_PRELOAD", FERRYLO_THREAD_SHIM);
  sb_.set_env("ASAN_OPTIONS", asan_options());
  sb_.set_env("FERRYLO_THREADS_FAIL", "1");
  const auto failed = sb_.run({"pull"});
  sb_.set_env("LD_PRELOAD", std::nullopt);
  sb_.set_env("FERRYLO_THREADS_FAIL", std::nullopt);
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_EQ(failed.err, std::string("Ferrylo CLI error: ") + NO_THREAD + "\n");
  EXPECT_EQ(staging_entries(sb_), 0u);
  EXPECT_EQ(items(), 0u);

  // The same item is still on the relay, so a pull with threads available must import it: the
  // failure may not have marked it as received.
  const auto pulled = sb_.run({"pull", "--json"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(json::parse(pulled.out)["imported_count"], 1);
}

TEST_F(SystemLimitsTest, TheDashboardsPullSaysSoAndGoesOn) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  // Assignments in front of a command hold for that command alone, so both stty calls and the echo
  // run without the preload. The sandbox's own environment stays untouched, which lets items() run
  // normally below.
  TmuxPane pane(
      sb_, relay_.base_url(), 100, 30,
      "stty -g > stty.before; FERRYLO_THREADS_FAIL=1 ASAN_OPTIONS=" + shell_quoted(asan_options()) +
          " LD_PRELOAD=" FERRYLO_THREAD_SHIM " " FERRYLO_CLI_BINARY
          " tui; echo \"tui-exit=$?\"; stty -g > stty.after");
  ASSERT_TRUE(pane.started());
  pane.wait_for_text("Live session refreshed.");
  pane.keys("p");
  std::string shown = pane.wait_for_text("Pull failed: could not start a thread");
  EXPECT_TRUE(has(shown, "Ferrylo TUI")) << shown;
  pane.keys("q");
  shown = pane.wait_for_text("tui-exit=");
  EXPECT_TRUE(has(shown, "tui-exit=0")) << shown;
  // The exit text is printed before the second stty runs, so seeing it does not mean the file is
  // there yet.
  pane.wait_for([&](const std::string&) { return fs::exists(sb_.home() / "stty.after"); });
  EXPECT_EQ(read_file(sb_.home() / "stty.after"), read_file(sb_.home() / "stty.before"));
  EXPECT_EQ(staging_entries(sb_), 0u);
  EXPECT_EQ(items(), 0u);
}

}  // namespace
}  // namespace ferrylo::e2e
