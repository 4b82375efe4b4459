#include "platform/restore_on_signal.h"

#include <signal.h>

#include <array>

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

}  // namespace ferrylo::platform
