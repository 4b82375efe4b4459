#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
// The thread's signal mask before the outermost scope let SIGINT through.
sigset_t g_mask_outside_scopes;

// The interrupt report. It is written with SIGINT blocked, and no other thread takes SIGINT, so
// the handler never reads a line half written.
constexpr size_t REPORT_BYTES = 1024;
char g_report[REPORT_BYTES + 1];
size_t g_report_len = 0;
// Whether the report starts on a fresh line: standard error is a terminal, where "^C" or a
// progress line may stand on the current one.
bool g_report_newline = false;
bool g_report_handler = false;

sigset_t only_sigint() {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGINT);
  return only;
}

void write_report() {
  if (g_report_len == 0) return;
  if (g_report_newline) {
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, "\n", 1);
  }
  size_t done = 0;
  while (done < g_report_len) {
    const ssize_t n = ::write(STDERR_FILENO, g_report + done, g_report_len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// SIGINT outside every scope once a command has a report: the report, then the default end.
void on_interrupt_reporting(int) {
  write_report();
  ::signal(SIGINT, SIG_DFL);
  ::raise(SIGINT);
}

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

// Installed once, where SIGINT still has its default action (an ignored one stays ignored),
// and outside every scope: a scope saves it and puts it back as it does any handler.
void install_report_handler() {
  if (g_report_handler || g_depth > 0) return;
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
      (current.sa_flags & SA_SIGINFO)) {
    return;
  }
  struct sigaction action {};
  action.sa_handler = on_interrupt_reporting;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  g_report_handler = ::sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace

InterruptScope::InterruptScope() {
  if (g_depth++ == 0) {
    g_catch = install();
    // Caught from here on, inside a hold too, so that Ctrl+C ends a wait there at once; one that
    // came earlier in the hold is caught now.
    const sigset_t only = only_sigint();
    ::pthread_sigmask(SIG_UNBLOCK, &only, &g_mask_outside_scopes);
  }
  catching_ = g_catch == Catch::On;
}

InterruptScope::~InterruptScope() {
  if (--g_depth > 0) return;
  // Held again before the handler goes, so that a Ctrl+C in between waits for the end of a hold
  // rather than meeting the report in the middle of it.
  ::pthread_sigmask(SIG_SETMASK, &g_mask_outside_scopes, nullptr);
  if (g_catch == Catch::On) ::sigaction(SIGINT, &g_previous, nullptr);
  g_catch = Catch::Off;
  // A report set while the scope lived is said by the handler from now on.
  if (g_report_len > 0) install_report_handler();
}

InterruptHold::InterruptHold() {
  const sigset_t only = only_sigint();
  ::pthread_sigmask(SIG_BLOCK, &only, &previous_);
}

InterruptHold::~InterruptHold() {
  // A Ctrl+C that came meanwhile is delivered here, to whatever SIGINT does now.
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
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
  const sigset_t only = only_sigint();
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(SIGINT);
  ::_exit(128 + SIGINT);
}

void set_interrupt_report(std::string_view line) {
  const InterruptHold hold;
  const size_t len = std::min(line.size(), REPORT_BYTES);
  if (len > 0) std::memcpy(g_report, line.data(), len);
  g_report_len = len;
  if (len > 0) g_report[g_report_len++] = '\n';
  g_report_newline = ::isatty(STDERR_FILENO) == 1;
  install_report_handler();
}

void say_interrupt_report() {
  g_report_newline = ::isatty(STDERR_FILENO) == 1;
  write_report();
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
