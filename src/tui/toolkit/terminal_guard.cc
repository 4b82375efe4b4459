#include "tui/toolkit/terminal_guard.h"

#include <signal.h>  // sig_atomic_t
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/fs.h"
#include "platform/quiet_stdout.h"
#include "platform/restore_on_signal.h"

namespace ferrylo::tui {
namespace {

// The alternate screen, then the first level of the kitty keyboard protocol: terminals that know
// it send Esc without a wait and modified keys (Ctrl+Enter) apart from plain ones; others
// ignore it. Its flags belong to the screen they were set on. Last, bracketed paste, so that a
// paste arrives as text rather than as keys.
constexpr std::string_view ENTER_SEQUENCE = "\x1b[?1049h\x1b[>1u\x1b[?2004h";
// Leaving the alternate screen restores the main screen's cursor; the cursor is shown too, as a
// frame may have hidden it and a signal leaves no time for the viewport to show it again.
constexpr char LEAVE_SEQUENCE[] = "\x1b[0m\x1b[?2004l\x1b[<u\x1b[?1049l\x1b[?25h";

// Read by the signal handler, so plain data set before the handlers are installed.
volatile sig_atomic_t g_active = 0;
int g_input_fd = -1;
int g_output_fd = -1;
termios g_saved{};

// Only async-signal-safe calls: it also runs inside the signal handler.
void restore_now() {
  if (!g_active) return;
  g_active = 0;
  const int saved_errno = errno;
  tcsetattr(g_input_fd, TCSANOW, &g_saved);
  // While an action has standard output silenced, the terminal is still reachable here.
  const int out = g_output_fd == STDOUT_FILENO ? platform::terminal_output_fd() : g_output_fd;
  size_t done = 0;
  while (done < sizeof LEAVE_SEQUENCE - 1) {
    const ssize_t n = ::write(out, LEAVE_SEQUENCE + done, sizeof LEAVE_SEQUENCE - 1 - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  errno = saved_errno;
}

}  // namespace

Result<TerminalGuard> TerminalGuard::enter() {
  return enter_on(STDIN_FILENO, STDOUT_FILENO);
}

Result<TerminalGuard> TerminalGuard::enter_on(int input_fd, int output_fd) {
  if (g_active) return util::fail(StorageError::io("the terminal is already in raw mode"));
  termios saved{};
  if (tcgetattr(input_fd, &saved) != 0) return util::fail_errno(errno);
  termios raw = saved;
  // Keys arrive one by one, unechoed and untranslated; Ctrl+C, Ctrl+Z and Ctrl+S become keys.
  raw.c_lflag &= ~tcflag_t{ICANON | ECHO | ISIG | IEXTEN};
  raw.c_iflag &= ~tcflag_t{IXON | ICRNL};
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(input_fd, TCSANOW, &raw) != 0) return util::fail_errno(errno);

  if (output_fd == STDOUT_FILENO) std::fflush(stdout);
  if (auto w = platform::write_all(output_fd, ENTER_SEQUENCE); !w) {
    // Raw mode is on already; a terminal left in it would be unusable after the error.
    tcsetattr(input_fd, TCSANOW, &saved);
    return util::fail_errno(w.error());
  }

  g_input_fd = input_fd;
  g_output_fd = output_fd;
  g_saved = saved;
  g_active = 1;
  platform::install_restore_on_signal(restore_now);
  TerminalGuard guard;
  guard.active_ = true;
  return guard;
}

TerminalGuard::TerminalGuard(TerminalGuard&& o) noexcept
    : active_(std::exchange(o.active_, false)) {}

TerminalGuard& TerminalGuard::operator=(TerminalGuard&& o) noexcept {
  if (this != &o) {
    release();
    active_ = std::exchange(o.active_, false);
  }
  return *this;
}

TerminalGuard::~TerminalGuard() {
  release();
}

void TerminalGuard::release() {
  if (!active_) return;
  active_ = false;
  platform::remove_restore_on_signal();
  restore_terminal();
}

void restore_terminal() {
  if (g_active && g_output_fd == STDOUT_FILENO) std::fflush(stdout);
  restore_now();
}

}  // namespace ferrylo::tui
