#pragma once

#include <termios.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/line_editor.h"
#include "util/error.h"
#include "util/fd.h"

namespace ferrylo::platform {

// Reads what the user enters at a prompt on a terminal, a line at a time, with bracketed paste
// on, so a pasted text arrives whole and none of it is mistaken for typed lines. While it lives
// the terminal is in non-canonical mode and the keys are edited and echoed here; every byte that
// arrives is kept in order, lines typed ahead of the prompt included. Ctrl+Z gives the terminal
// back as it was before stopping; after fg the prompt takes its mode again and draws its label
// and what was entered so far. When it ends (by `finish`, return, error or unwinding) input still
// arriving is read and discarded until it has been quiet for QUIET, or for at most DRAIN_LIMIT,
// then the terminal modes come back and bracketed paste goes off, so nothing typed or pasted into
// the prompt reaches the shell after. SIGINT, SIGTERM, SIGHUP and SIGQUIT put the terminal back
// at once (discarding what is unread) before the signal takes its default effect. On a dumb
// terminal (TERM=dumb, which shows escape sequences raw) it writes none and changes no mode: the
// terminal's own line editing reads and echoes the lines, and the drain at the end takes what
// more came. On a descriptor that is not a terminal it reads plain lines. One at a time per
// process.
class TerminalPrompt {
 public:
  // A paste still arriving has gaps far shorter than this.
  static constexpr std::chrono::milliseconds QUIET{150};
  // So that a terminal that never stops sending cannot hold the program.
  static constexpr std::chrono::seconds DRAIN_LIMIT{10};

  // Over standard input, echoing to the same terminal. `label` is what the caller wrote before
  // the first line (such as "pair> "), drawn again after a stop.
  static Result<TerminalPrompt> open(std::string label = {});
  // Over the given descriptors (tests use a pseudo-terminal); neither is owned. Without
  // `terminal_codes`, as on a dumb terminal.
  static Result<TerminalPrompt> open_on(int input_fd, int echo_fd, std::string label = {},
                                        bool terminal_codes = true);

  TerminalPrompt(TerminalPrompt&&) noexcept;
  TerminalPrompt& operator=(TerminalPrompt&&) = delete;
  TerminalPrompt(const TerminalPrompt&) = delete;
  TerminalPrompt& operator=(const TerminalPrompt&) = delete;
  ~TerminalPrompt();

  // One entered line, as LineEditor::take_line gives it; none at the end of input with nothing
  // entered. A read error is an I/O error.
  Result<std::optional<std::string>> read_line();

  // Ends the prompt as described above, draining for at most `limit`. True when what it
  // discarded, read already or still arriving, held more than white space: lines typed or pasted
  // past the last one taken. Later calls, and a prompt that is not on a terminal, give false.
  bool finish(std::chrono::milliseconds limit = DRAIN_LIMIT);

 private:
  TerminalPrompt() = default;
  Result<std::optional<std::string>> read_plain_line();
  // The next bytes from the terminal's own line editing, put in `unread_` (More), or the step of
  // an end of input it reported; none once nothing more is due there.
  Result<std::optional<LineEditor::Step>> read_canonical();
  // The next bytes as the terminal's own line editing gives them, put in `unread_` (More), or
  // the step of an end of input.
  Result<LineEditor::Step> read_lines();
  // Writes the editor's echo where the terminal does not echo itself.
  void echo();
  Status enter_editing();
  void redraw();
  void release();

  int input_fd_ = -1;
  int echo_fd_ = -1;
  util::UniqueFd owned_echo_;
  bool active_ = false;
  bool codes_ = true;
  // Whether the terminal is in the prompt's own mode yet: switched on once what was typed ahead
  // through the terminal's line editing has been read.
  bool editing_ = false;
  // Bytes that the terminal's line editing held as complete lines at the first read, and how
  // many of them are read: those are read in its mode, the rest in the prompt's.
  long canonical_due_ = -1;
  long canonical_read_ = 0;
  termios mode_{};
  LineEditor editor_;
  // Bytes read past the end of the last line.
  std::string unread_;
  std::string label_;
  // The lines taken so far, for a redraw.
  std::string entered_;
};

}  // namespace ferrylo::platform
