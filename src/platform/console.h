#pragma once

#include <cstddef>
#include <optional>

namespace ferrylo::platform {

enum class StdStream { Input = 0, Output = 1, Error = 2 };

// Whether a standard stream is a terminal. This is the one test behind colour, progress
// lines, screen clearing, the start-up animation and the prompts.
bool is_terminal(StdStream stream);
inline bool stdout_is_terminal() {
  return is_terminal(StdStream::Output);
}

// Standard input and standard output are both terminals (output asked only when input is one):
// someone is there to answer a prompt.
inline bool interactive_terminal() {
  return is_terminal(StdStream::Input) && is_terminal(StdStream::Output);
}

// TERM=dumb: a terminal that shows text but takes no escape sequence and no mode of ours, as
// Emacs' shell buffer, where each would show as raw codes.
bool terminal_is_dumb();
// Whether a standard stream is a terminal that takes escape sequences and modes: colour, the
// progress line redrawn in place, screen clearing, bracketed paste and key-by-key input. A dumb
// terminal is still a terminal for the questions that only ask whether a person is there (the
// prompts).
bool takes_terminal_codes(StdStream stream);
inline bool stdout_takes_terminal_codes() {
  return takes_terminal_codes(StdStream::Output);
}

// The width in columns of the terminal a standard stream is, when it is one that says.
std::optional<size_t> terminal_columns(StdStream stream);

// Makes `is_terminal` answer `value` for one stream until reset with nullopt, so tests can
// see coloured output without a real terminal; such a stream takes terminal codes whatever TERM
// says.
void set_terminal_override(StdStream stream, std::optional<bool> value);

// Start-up settings of the process, called once by the entry point before any output:
// SIGPIPE ignored (a reader that goes away, as in `list | head -1`, turns into failed writes
// rather than a killed process) and standard output flushed at every line feed.
void ignore_sigpipe();
void line_buffer_stdout();
void init_process_console();

}  // namespace ferrylo::platform
