#include "platform/restore_on_signal.h"

#include <signal.h>

#include <array>
#include <cerrno>

namespace ferrylo::platform {
namespace {

constexpr std::array<int, 4> WATCHED_SIGNALS{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Read by the signal handler, so plain data set before the handlers are installed.
void (*g_restore)() = nullptr;
std::array<struct sigaction, WATCHED_SIGNALS.size()> g_previous{};
std::array<bool, WATCHED_SIGNALS.size()> g_installed{};

void on_signal(int sig) {
  if (g_restore != nullptr) g_restore();
  // Back to what the signal did before (its default action unless someone had set another),
  // then again: blocked while this handler runs, it is delivered that way as the handler returns.
  for (size_t i = 0; i < WATCHED_SIGNALS.size(); ++i) {
    if (WATCHED_SIGNALS[i] != sig) continue;
    if (g_installed[i]) {
      sigaction(sig, &g_previous[i], nullptr);
      g_installed[i] = false;
    } else {
      struct sigaction fallback {};
      fallback.sa_handler = SIG_DFL;
      sigemptyset(&fallback.sa_mask);
      sigaction(sig, &fallback, nullptr);
    }
  }
  raise(sig);
}

void (*g_leave)() = nullptr;
void (*g_resume)() = nullptr;
struct sigaction g_previous_stop {};
struct sigaction g_previous_continue {};
bool g_stop_installed = false;
bool g_continue_installed = false;

void on_stop(int) {
  const int saved_errno = errno;
  if (g_leave != nullptr) g_leave();
  // Stopped the default way: the handler off for the moment and the signal let through, so it
  // takes effect as it is raised; the process goes on from here.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  struct sigaction mine {};
  sigaction(SIGTSTP, &plain, &mine);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(SIGTSTP);
  sigprocmask(SIG_BLOCK, &only, nullptr);
  sigaction(SIGTSTP, &mine, nullptr);
  // SIGCONT, held back while this runs, resumes too; a stop that never happened has none.
  if (g_resume != nullptr) g_resume();
  errno = saved_errno;
}

void on_continue(int) {
  const int saved_errno = errno;
  if (g_resume != nullptr) g_resume();
  errno = saved_errno;
}

}  // namespace

void install_restore_on_signal(void (*restore)()) {
  g_restore = restore;
  for (size_t i = 0; i < WATCHED_SIGNALS.size(); ++i) {
    struct sigaction current {};
    g_installed[i] = false;
    if (sigaction(WATCHED_SIGNALS[i], nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN && !(current.sa_flags & SA_SIGINFO)) continue;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (const int other : WATCHED_SIGNALS) sigaddset(&action.sa_mask, other);
    g_installed[i] = sigaction(WATCHED_SIGNALS[i], &action, &g_previous[i]) == 0;
  }
}

void remove_restore_on_signal() {
  for (size_t i = 0; i < WATCHED_SIGNALS.size(); ++i) {
    if (g_installed[i]) sigaction(WATCHED_SIGNALS[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
}

void install_leave_on_stop(void (*leave)(), void (*resume)()) {
  g_leave = leave;
  g_resume = resume;
  // No SA_RESTART: a read blocked at the prompt returns, so its caller can draw again.
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGCONT);
  action.sa_handler = on_stop;
  struct sigaction current {};
  g_stop_installed = false;
  if (sigaction(SIGTSTP, nullptr, &current) == 0 &&
      !(current.sa_handler == SIG_IGN && !(current.sa_flags & SA_SIGINFO))) {
    g_stop_installed = sigaction(SIGTSTP, &action, &g_previous_stop) == 0;
  }
  action.sa_handler = on_continue;
  g_continue_installed = sigaction(SIGCONT, &action, &g_previous_continue) == 0;
}

void remove_leave_on_stop() {
  if (g_stop_installed) sigaction(SIGTSTP, &g_previous_stop, nullptr);
  if (g_continue_installed) sigaction(SIGCONT, &g_previous_continue, nullptr);
  g_stop_installed = false;
  g_continue_installed = false;
}

}  // namespace ferrylo::platform
