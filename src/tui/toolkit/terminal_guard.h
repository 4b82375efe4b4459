#pragma once

#include "util/error.h"

namespace ferrylo::tui {

// Raw mode and the alternate screen (with the kitty keyboard protocol's first level asked for
// there), switched on for as long as the guard lives; releasing it restores the terminal as it
// was found (also when unwinding). While it lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT restore
// the terminal before they take their default action. One at a time.
class TerminalGuard {
 public:
  // Over standard input and output.
  static Result<TerminalGuard> enter();
  // Over the given terminal descriptors (tests use a pseudo-terminal).
  static Result<TerminalGuard> enter_on(int input_fd, int output_fd);
  TerminalGuard(TerminalGuard&&) noexcept;
  TerminalGuard& operator=(TerminalGuard&&) noexcept;
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;
  ~TerminalGuard();

 private:
  TerminalGuard() = default;
  void release();
  bool active_ = false;
};

// Puts the terminal back as the guard found it: the saved terminal modes, the main screen, the
// cursor shown. Errors are ignored; a second call does nothing.
void restore_terminal();

}  // namespace ferrylo::tui
