#pragma once

#include <termios.h>

#include <optional>
#include <string>

#include "platform/line_editor.h"
#include "util/error.h"
#include "util/fd.h"

namespace ferrylo::platform {

// Reads what the user enters at a prompt on a terminal, a line at a time, with bracketed paste
// on, so a pasted text arrives whole and none of it is mistaken for typed lines. While it lives
// the terminal is in non-canonical mode and the keys are edited and echoed here. When it ends
// (by return, error or unwinding, and on SIGINT, SIGTERM, SIGHUP or SIGQUIT before the signal
// takes its default effect) the terminal modes come back, bracketed paste goes off and input not
// read yet is discarded, so nothing typed or pasted into the prompt reaches the shell after.
// On a descriptor that is not a terminal it reads plain lines. One at a time per process.
class TerminalPrompt {
 public:
  // Over standard input, echoing to the same terminal.
  static Result<TerminalPrompt> open();
  // Over the given descriptors (tests use a pseudo-terminal); neither is owned.
  static Result<TerminalPrompt> open_on(int input_fd, int echo_fd);

  TerminalPrompt(TerminalPrompt&&) noexcept;
  TerminalPrompt& operator=(TerminalPrompt&&) = delete;
  TerminalPrompt(const TerminalPrompt&) = delete;
  TerminalPrompt& operator=(const TerminalPrompt&) = delete;
  ~TerminalPrompt();

  // One entered line, as LineEditor::take_line gives it; none at the end of input with nothing
  // entered. A read error is an I/O error.
  Result<std::optional<std::string>> read_line();

 private:
  TerminalPrompt() = default;
  Result<std::optional<std::string>> read_plain_line();
  // One line waiting in the terminal's own line editing, as read_line gives it; none when it
  // opened a paste that has to be read on in the prompt's mode.
  Result<std::optional<std::optional<std::string>>> read_canonical_line();
  void release();

  int input_fd_ = -1;
  int echo_fd_ = -1;
  util::UniqueFd owned_echo_;
  bool active_ = false;
  // Whether the terminal is in the prompt's own mode yet: switched on at the first read with no
  // line waiting.
  bool editing_ = false;
  termios mode_{};
  LineEditor editor_;
  // Bytes read past the end of the last line.
  std::string unread_;
};

}  // namespace ferrylo::platform
