#include "platform/terminal_prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <utility>

#include "platform/fs.h"
#include "platform/restore_on_signal.h"

namespace ferrylo::platform {
namespace {

constexpr std::string_view PASTE_ON = "\x1b[?2004h";
constexpr std::string_view PASTE_OFF = "\x1b[?2004l";

// Read by the signal handler, so plain data set before the handlers are installed.
volatile sig_atomic_t g_active = 0;
int g_input_fd = -1;
int g_echo_fd = -1;
termios g_saved{};

// Only async-signal-safe calls: it also runs inside a signal handler.
void restore_now() {
  if (!g_active) return;
  g_active = 0;
  const int saved_errno = errno;
  // Whatever is still queued (the rest of a paste, lines typed ahead) was meant for the prompt;
  // left there, the shell would read it as commands.
  tcflush(g_input_fd, TCIFLUSH);
  tcsetattr(g_input_fd, TCSANOW, &g_saved);
  // write_all makes no call but write().
  (void)write_all(g_echo_fd, PASTE_OFF);
  errno = saved_errno;
}

}  // namespace

Result<TerminalPrompt> TerminalPrompt::open() {
  const int flags = fcntl(STDIN_FILENO, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) return open_on(STDIN_FILENO, STDIN_FILENO);
  // Standard input opened for reading only: the echo goes to its terminal by name.
  util::UniqueFd echo;
  if (const char* name = ttyname(STDIN_FILENO)) {
    echo = util::UniqueFd(::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC));
  }
  const int echo_fd = echo ? echo.get() : STDOUT_FILENO;
  TRY_ASSIGN(TerminalPrompt prompt, open_on(STDIN_FILENO, echo_fd));
  prompt.owned_echo_ = std::move(echo);
  return prompt;
}

Result<TerminalPrompt> TerminalPrompt::open_on(int input_fd, int echo_fd) {
  TerminalPrompt prompt;
  prompt.input_fd_ = input_fd;
  prompt.echo_fd_ = echo_fd;
  termios saved{};
  if (tcgetattr(input_fd, &saved) != 0) return prompt;
  if (g_active) return util::fail(StorageError::io("a terminal prompt is already open"));

  prompt.mode_ = saved;
  // Keys one by one, unechoed: the editor echoes them. Ctrl+C stays a signal.
  prompt.mode_.c_lflag &= ~tcflag_t{ICANON | ECHO | IEXTEN};
  prompt.mode_.c_lflag |= ISIG;
  prompt.mode_.c_iflag |= ICRNL;
  prompt.mode_.c_iflag &= ~tcflag_t{INLCR | IGNCR};
  prompt.mode_.c_cc[VMIN] = 1;
  prompt.mode_.c_cc[VTIME] = 0;

  g_input_fd = input_fd;
  g_echo_fd = echo_fd;
  g_saved = saved;
  g_active = 1;
  install_restore_on_signal(restore_now);
  prompt.active_ = true;
  prompt.editor_ = LineEditor(EditKeys{.erase = static_cast<char>(saved.c_cc[VERASE]),
                                       .kill = static_cast<char>(saved.c_cc[VKILL]),
                                       .word_erase = static_cast<char>(saved.c_cc[VWERASE]),
                                       .end_of_input = static_cast<char>(saved.c_cc[VEOF])});
  std::fflush(stdout);
  // A terminal that does not know bracketed paste ignores the request; its pastes then read as
  // typed, and what is left of them goes with the unread input.
  (void)write_all(echo_fd, PASTE_ON);
  return prompt;
}

TerminalPrompt::TerminalPrompt(TerminalPrompt&& o) noexcept
    : input_fd_(o.input_fd_),
      echo_fd_(o.echo_fd_),
      owned_echo_(std::move(o.owned_echo_)),
      active_(std::exchange(o.active_, false)),
      editing_(o.editing_),
      mode_(o.mode_),
      editor_(std::move(o.editor_)),
      unread_(std::move(o.unread_)) {}

TerminalPrompt::~TerminalPrompt() {
  release();
}

void TerminalPrompt::release() {
  if (!active_) return;
  active_ = false;
  // Restored before the handlers go, so a signal in between finds nothing left to do.
  restore_now();
  remove_restore_on_signal();
}

Result<std::optional<std::string>> TerminalPrompt::read_line() {
  if (!active_) return read_plain_line();
  std::fflush(stdout);
  if (!editing_) {
    // Lines typed before the prompt opened went through the terminal's own line editing, which
    // echoed them and keeps an end of input as a mark that only it can read: take those first.
    pollfd ready{input_fd_, POLLIN, 0};
    if (poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN)) {
      TRY_ASSIGN(auto line, read_canonical_line());
      if (line) return std::move(*line);
    }
    if (tcsetattr(input_fd_, TCSANOW, &mode_) != 0) return util::fail_errno(errno);
    editing_ = true;
  }
  for (;;) {
    for (size_t i = 0; i < unread_.size(); ++i) {
      const LineEditor::Step step = editor_.feed(unread_[i]);
      if (step == LineEditor::Step::More) continue;
      unread_.erase(0, i + 1);
      (void)write_all(echo_fd_, editor_.take_echo());
      if (step == LineEditor::Step::End) return std::nullopt;
      return editor_.take_line();
    }
    unread_.clear();
    (void)write_all(echo_fd_, editor_.take_echo());
    char buf[4096];
    const ssize_t n = ::read(input_fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail_errno(errno);
    }
    if (n == 0) {
      std::string rest = editor_.take_line();
      if (rest.empty()) return std::nullopt;
      return rest;
    }
    unread_.assign(buf, static_cast<size_t>(n));
  }
}

Result<std::optional<std::optional<std::string>>> TerminalPrompt::read_canonical_line() {
  char buf[4096];
  ssize_t n;
  do {
    n = ::read(input_fd_, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return util::fail_errno(errno);
  if (n == 0) return std::optional<std::string>();
  LineEditor::Step step = LineEditor::Step::More;
  for (ssize_t i = 0; i < n && step == LineEditor::Step::More; ++i) step = editor_.feed(buf[i]);
  // The terminal echoed these already.
  editor_.take_echo();
  if (step == LineEditor::Step::End) return std::optional<std::string>();
  // A line ended by an end of input comes without its line break.
  if (step == LineEditor::Step::Line || buf[n - 1] != '\n') {
    return std::optional<std::string>(editor_.take_line());
  }
  // A paste that began here goes on in the prompt's own mode.
  return std::nullopt;
}

Result<std::optional<std::string>> TerminalPrompt::read_plain_line() {
  // A byte at a time, so that nothing past the line is taken from a shared input.
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(input_fd_, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail_errno(errno);
    }
    if (n == 0) {
      if (line.empty()) return std::nullopt;
      return line;
    }
    line += c;
    if (c == '\n') return line;
  }
}

}  // namespace ferrylo::platform
