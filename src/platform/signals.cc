#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace ferrylo::platform {
namespace {

enum class Catch { Off, On, Ignored, Failed };

// The handler may only touch async-signal-safe state: a flag and the write end of a pipe.
volatile sig_atomic_t g_requested = 0;
// Made at the first scope and kept for the life of the process, so a handler never sees a
// descriptor that is being closed.
int g_wake_read = -1;
int g_wake_write = -1;

int g_depth = 0;
Catch g_catch = Catch::Off;
struct sigaction g_previous {};

void on_interrupt(int) {
  const int saved = errno;
  g_requested = 1;
  if (g_wake_write >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_wake_write, &byte, 1);
  }
  errno = saved;
}

bool make_wake_pipe() {
  if (g_wake_read >= 0) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  g_wake_read = fds[0];
  g_wake_write = fds[1];
  return true;
}

Catch install() {
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0) return Catch::Failed;
  if (current.sa_handler == SIG_IGN && !(current.sa_flags & SA_SIGINFO)) return Catch::Ignored;
  if (!make_wake_pipe()) return Catch::Failed;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // Restarted calls keep unrelated reads whole; the waits that matter poll the wake pipe.
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &action, &g_previous) == 0 ? Catch::On : Catch::Failed;
}

}  // namespace

InterruptScope::InterruptScope() {
  if (g_depth++ == 0) g_catch = install();
  catching_ = g_catch == Catch::On;
}

InterruptScope::~InterruptScope() {
  if (--g_depth > 0) return;
  if (g_catch == Catch::On) ::sigaction(SIGINT, &g_previous, nullptr);
  g_catch = Catch::Off;
}

bool interrupt_requested() {
  return g_requested != 0;
}

int interrupt_wake_fd() {
  return g_wake_read;
}

void clear_interrupt() {
  g_requested = 0;
  if (g_wake_read < 0) return;
  char buf[64];
  while (::read(g_wake_read, buf, sizeof buf) > 0) {
  }
}

void end_as_interrupted() {
  ::signal(SIGINT, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGINT);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(SIGINT);
  ::_exit(128 + SIGINT);
}

WaitEnd wait_for_interrupt(const InterruptScope& scope, std::chrono::milliseconds timeout,
                           int output_fd) {
  if (!scope.catching() && g_catch == Catch::Failed) return WaitEnd::Interrupted;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (g_requested) return WaitEnd::Interrupted;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return WaitEnd::TimedOut;
    pollfd fds[2];
    nfds_t n = 0;
    if (g_wake_read >= 0 && scope.catching()) fds[n++] = {g_wake_read, POLLIN, 0};
    // No events asked: a pipe's write end still reports POLLERR once its reader is gone.
    if (output_fd >= 0) fds[n++] = {output_fd, 0, 0};
    const int ready = ::poll(fds, n, static_cast<int>(left.count()));
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].fd == output_fd && fds[i].revents != 0) {
        return WaitEnd::OutputGone;
      }
    }
  }
}

}  // namespace ferrylo::platform
