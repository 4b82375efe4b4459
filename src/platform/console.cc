/*
 * Answers what the three standard streams can do, and sets how standard output is buffered and how
 * a closed pipe is met. One shared array of atomics holds a forced answer per stream; is_terminal
 * and takes_terminal_codes read it before asking the system, while terminal_columns asks the
 * descriptor itself.
 */
#include "platform/console.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ferrylo::platform {
namespace {

constexpr int NO_OVERRIDE = -1;
// Indexed by the value of StdStream, which is also the descriptor number. A slot holds
// NO_OVERRIDE, 0 or 1.
std::array<std::atomic<int>, 3> g_overrides{NO_OVERRIDE, NO_OVERRIDE, NO_OVERRIDE};

}  // namespace

bool is_terminal(StdStream stream) {
  const int index = static_cast<int>(stream);
  const int forced = g_overrides[index].load(std::memory_order_relaxed);
  if (forced != NO_OVERRIDE) return forced != 0;
  // The standard handles are file descriptors 0, 1 and 2. Pseudo-terminals of terminal
  // emulators and remote shells are ttys here, so no pipe-name rule is needed.
  return ::isatty(index) == 1;
}

bool terminal_is_dumb() {
  const char* term = std::getenv("TERM");
  return term != nullptr && std::string_view(term) == "dumb";
}

bool takes_terminal_codes(StdStream stream) {
  // Read here as well as in is_terminal, so that a forced true skips the TERM test.
  const int forced = g_overrides[static_cast<int>(stream)].load(std::memory_order_relaxed);
  if (forced != NO_OVERRIDE) return forced != 0;
  return is_terminal(stream) && !terminal_is_dumb();
}

std::optional<size_t> terminal_columns(StdStream stream) {
  winsize size{};
  // A terminal that was never told its size reports 0 columns, which counts as unknown.
  if (::ioctl(static_cast<int>(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
    return std::nullopt;
  }
  return size.ws_col;
}

void set_terminal_override(StdStream stream, std::optional<bool> value) {
  g_overrides[static_cast<int>(stream)].store(value ? (*value ? 1 : 0) : NO_OVERRIDE,
                                              std::memory_order_relaxed);
}

void ignore_sigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

void line_buffer_stdout() {
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

void init_process_console() {
  ignore_sigpipe();
  line_buffer_stdout();
}

}  // namespace ferrylo::platform
