#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace ferrylo::platform {
namespace {

// The handler may only touch async-signal-safe state: a flag and the write end of a pipe.
volatile sig_atomic_t g_interrupted = 0;
int g_wake_read = -1;
int g_wake_write = -1;
struct sigaction g_previous {};

void on_interrupt(int) {
  const int saved = errno;
  g_interrupted = 1;
  if (g_wake_write >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(g_wake_write, &byte, 1);
  }
  errno = saved;
}

}  // namespace

InterruptWatch::InterruptWatch() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_wake_read = fds[0];
  g_wake_write = fds[1];
  g_interrupted = 0;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  installed_ = sigaction(SIGINT, &action, &g_previous) == 0;
}

InterruptWatch::~InterruptWatch() {
  if (installed_) sigaction(SIGINT, &g_previous, nullptr);
  if (g_wake_read >= 0) close(g_wake_read);
  if (g_wake_write >= 0) close(g_wake_write);
  g_wake_read = g_wake_write = -1;
}

bool InterruptWatch::interrupted() const {
  return g_interrupted != 0;
}

bool InterruptWatch::wait_for(std::chrono::milliseconds timeout) {
  // Without a handler there is nothing to wait for: end as if Ctrl+C had come.
  if (!installed_) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!g_interrupted) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{g_wake_read, POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()) + 1);
  }
  return true;
}

}  // namespace ferrylo::platform
