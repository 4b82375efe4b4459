#pragma once

#include <optional>

namespace ferrylo::platform {

enum class StdStream { Input = 0, Output = 1, Error = 2 };

// Whether a standard stream is a terminal. This is the one test behind colour, progress
// lines, screen clearing, the start-up animation and the prompts.
bool is_terminal(StdStream stream);
inline bool stdout_is_terminal() {
  return is_terminal(StdStream::Output);
}

// Makes `is_terminal` answer `value` for one stream until reset with nullopt, so tests can
// see coloured output without a real terminal.
void set_terminal_override(StdStream stream, std::optional<bool> value);

// Start-up settings of the process, called once by the entry point before any output:
// SIGPIPE ignored (a reader that goes away, as in `list | head -1`, turns into failed writes
// rather than a killed process) and standard output flushed at every line feed.
void ignore_sigpipe();
void line_buffer_stdout();
void init_process_console();

}  // namespace ferrylo::platform
