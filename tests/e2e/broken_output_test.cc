// Output that has nowhere to go, through the real binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "e2e/harness.h"
#include "relay/loopback_relay.h"

namespace ferrylo::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// The exit status of `pid`, or -1 when it is still running after `limit`.
int exit_status_within(int pid, std::chrono::milliseconds limit) {
  for (const auto end = Clock::now() + limit; Clock::now() < end;) {
    int raw = 0;
    if (waitpid(pid, &raw, WNOHANG) == pid) return WIFEXITED(raw) ? WEXITSTATUS(raw) : -2;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST(BrokenOutput, WatchStopsWhenItsReaderIsGone) {
  // As `status --watch | head -n 30`: the reader takes the first view and leaves during the first
  // wait. A watch that went on to a second view would register again.
  test_relay::LoopbackRelay relay;
  Sandbox sb;
  sb.set_env("FERRYLO_API_BASE_URL", relay.base_url());
  int out[2], err[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const int pid = sb.start({"status", "--watch"}, -1, out[1], err[1]);
  close(out[1]);
  close(err[1]);
  // The whole first view: it ends with the line that says how to stop.
  const std::string last_line = "Press Ctrl+C to exit.\n";
  std::string view;
  for (char c = 0; !view.ends_with(last_line) && read(out[0], &c, 1) == 1;) view += c;
  EXPECT_NE(view.find("====="), std::string::npos) << view;
  ASSERT_TRUE(view.ends_with(last_line)) << view;
  close(out[0]);
  EXPECT_EQ(exit_status_within(pid, 10s), 1);
  EXPECT_EQ(read_all(err[0]), "") << "a reader that went away ends the watch quietly";
  EXPECT_EQ(relay.requests("POST", "/v1/pair/register").size(), 1u);
}

TEST(BrokenOutput, AFullDiskFailsTheCommand) {
  Sandbox sb;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", "--json"}, std::vector<std::string>{"list"}}) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const int pid = sb.start(args, -1, full, err[1]);
    close(full);
    close(err[1]);
    const std::string errors = read_all(err[0]);
    EXPECT_EQ(exit_status_within(pid, 10s), 1) << args.back();
    EXPECT_EQ(errors,
              "Ferrylo CLI error: failed to write to standard output: No space left on device\n")
        << args.back();
  }
}

}  // namespace
}  // namespace ferrylo::e2e
