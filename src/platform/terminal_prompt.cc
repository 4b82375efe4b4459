#include "platform/terminal_prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <utility>

#include "platform/console.h"
#include "platform/fs.h"
#include "platform/restore_on_signal.h"

namespace ferrylo::platform {
namespace {

constexpr std::string_view PASTE_ON = "\x1b[?2004h";
constexpr std::string_view PASTE_OFF = "\x1b[?2004l";

// Read by the signal handlers, so plain data set before the handlers are installed.
volatile sig_atomic_t g_active = 0;
// Whether the terminal is in the prompt's own mode (g_mode) rather than the one it found.
volatile sig_atomic_t g_editing = 0;
// Set when the program went on after a stop: the prompt draws what was entered again.
volatile sig_atomic_t g_resumed = 0;
// Whether the terminal takes the prompt's escape sequences (not a dumb one).
volatile sig_atomic_t g_codes = 1;
int g_input_fd = -1;
int g_echo_fd = -1;
termios g_saved{};
termios g_mode{};

// The handlers below make only async-signal-safe calls; write_all makes no call but write().

// The terminal as the prompt found it. Whatever is still queued was meant for the prompt; left
// there, the shell would read it as commands.
void put_back() {
  const int saved_errno = errno;
  tcflush(g_input_fd, TCIFLUSH);
  tcsetattr(g_input_fd, TCSANOW, &g_saved);
  if (g_codes) (void)write_all(g_echo_fd, PASTE_OFF);
  errno = saved_errno;
}

void restore_now() {
  if (!g_active) return;
  g_active = 0;
  put_back();
}

// Before a stop, for the shell.
void leave_now() {
  if (g_active) put_back();
}

// After a stop, whatever the shell did with the terminal meanwhile.
void resume_now() {
  if (!g_active) return;
  const int saved_errno = errno;
  tcsetattr(g_input_fd, TCSANOW, g_editing ? &g_mode : &g_saved);
  if (g_codes) {
    (void)write_all(g_echo_fd, PASTE_ON);
    g_resumed = 1;
  }
  errno = saved_errno;
}

bool is_white(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace

Result<TerminalPrompt> TerminalPrompt::open(std::string label) {
  const bool codes = !terminal_is_dumb();
  const int flags = fcntl(STDIN_FILENO, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) {
    return open_on(STDIN_FILENO, STDIN_FILENO, std::move(label), codes);
  }
  // Standard input opened for reading only: the echo goes to its terminal by name.
  util::UniqueFd echo;
  if (const char* name = ttyname(STDIN_FILENO)) {
    echo = util::UniqueFd(::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC));
  }
  const int echo_fd = echo ? echo.get() : STDOUT_FILENO;
  TRY_ASSIGN(TerminalPrompt prompt, open_on(STDIN_FILENO, echo_fd, std::move(label), codes));
  prompt.owned_echo_ = std::move(echo);
  return prompt;
}

Result<TerminalPrompt> TerminalPrompt::open_on(int input_fd, int echo_fd, std::string label,
                                               bool terminal_codes) {
  TerminalPrompt prompt;
  prompt.input_fd_ = input_fd;
  prompt.echo_fd_ = echo_fd;
  prompt.label_ = std::move(label);
  prompt.codes_ = terminal_codes;
  termios saved{};
  if (tcgetattr(input_fd, &saved) != 0) return prompt;
  if (g_active) return util::fail(StorageError::io("a terminal prompt is already open"));

  prompt.mode_ = saved;
  // Keys one by one, unechoed: the editor echoes them. Ctrl+C and Ctrl+Z stay signals.
  prompt.mode_.c_lflag &= ~tcflag_t{ICANON | ECHO | IEXTEN};
  prompt.mode_.c_lflag |= ISIG;
  prompt.mode_.c_iflag |= ICRNL;
  prompt.mode_.c_iflag &= ~tcflag_t{INLCR | IGNCR};
  prompt.mode_.c_cc[VMIN] = 1;
  prompt.mode_.c_cc[VTIME] = 0;

  g_input_fd = input_fd;
  g_echo_fd = echo_fd;
  g_saved = saved;
  g_mode = prompt.mode_;
  g_editing = 0;
  g_resumed = 0;
  g_codes = terminal_codes ? 1 : 0;
  g_active = 1;
  install_restore_on_signal(restore_now);
  install_leave_on_stop(leave_now, resume_now);
  prompt.active_ = true;
  prompt.editor_ = LineEditor(EditKeys{.erase = static_cast<char>(saved.c_cc[VERASE]),
                                       .kill = static_cast<char>(saved.c_cc[VKILL]),
                                       .word_erase = static_cast<char>(saved.c_cc[VWERASE]),
                                       .end_of_input = static_cast<char>(saved.c_cc[VEOF])});
  std::fflush(stdout);
  // A terminal that does not know bracketed paste ignores the request; its pastes then read as
  // typed, and what is left of them is drained at the end. A dumb one would show it.
  if (terminal_codes) (void)write_all(echo_fd, PASTE_ON);
  return prompt;
}

TerminalPrompt::TerminalPrompt(TerminalPrompt&& o) noexcept
    : input_fd_(o.input_fd_),
      echo_fd_(o.echo_fd_),
      owned_echo_(std::move(o.owned_echo_)),
      active_(std::exchange(o.active_, false)),
      codes_(o.codes_),
      editing_(o.editing_),
      canonical_due_(o.canonical_due_),
      canonical_read_(o.canonical_read_),
      mode_(o.mode_),
      editor_(std::move(o.editor_)),
      unread_(std::move(o.unread_)),
      label_(std::move(o.label_)),
      entered_(std::move(o.entered_)) {}

TerminalPrompt::~TerminalPrompt() {
  finish();
}

void TerminalPrompt::release() {
  if (!active_) return;
  active_ = false;
  // Restored before the handlers go, so a signal in between finds nothing left to do.
  restore_now();
  remove_leave_on_stop();
  remove_restore_on_signal();
}

Result<std::optional<std::string>> TerminalPrompt::read_line() {
  if (!active_) return read_plain_line();
  std::fflush(stdout);
  for (;;) {
    // Bytes read already come first: the rest of a chunk is the start of the next line.
    std::optional<LineEditor::Step> step;
    size_t used = 0;
    while (!step && used < unread_.size()) {
      const LineEditor::Step fed = editor_.feed(unread_[used++]);
      if (fed != LineEditor::Step::More) step = fed;
    }
    unread_.erase(0, used);
    if (!step) {
      echo();
      if (g_resumed) redraw();
      if (!codes_) {
        TRY_ASSIGN(step, read_lines());
      } else if (!editing_) {
        TRY_ASSIGN(step, read_canonical());
        if (!step) TRY_STATUS(enter_editing());
      } else {
        char buf[4096];
        const ssize_t n = ::read(input_fd_, buf, sizeof buf);
        if (n < 0 && errno != EINTR) return util::fail_errno(errno);
        if (n == 0) step = editor_.end_of_input();
        if (n > 0) unread_.assign(buf, static_cast<size_t>(n));
      }
    }
    if (!step || *step == LineEditor::Step::More) continue;
    std::optional<std::string> line;
    if (*step == LineEditor::Step::Line) {
      line = editor_.take_line();
      entered_ += *line;
    }
    echo();
    return line;
  }
}

void TerminalPrompt::echo() {
  const std::string echo = editor_.take_echo();
  // A dumb terminal keeps its own line editing, which echoes what is typed.
  if (codes_) (void)write_all(echo_fd_, echo);
}

Result<LineEditor::Step> TerminalPrompt::read_lines() {
  char buf[4096];
  ssize_t n;
  do {
    n = ::read(input_fd_, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return util::fail_errno(errno);
  if (n == 0) return editor_.end_of_input();
  unread_.append(buf, static_cast<size_t>(n));
  return LineEditor::Step::More;
}

Result<std::optional<LineEditor::Step>> TerminalPrompt::read_canonical() {
  // Lines typed ahead of the prompt went through the terminal's own line editing, which keeps
  // an end of input as a mark that only it can read: the lines complete at the first read are
  // read that way, with an end-of-input mark right after them (it counts no byte). Bytes that
  // come later are read in the prompt's mode, free of that editing.
  if (canonical_due_ < 0) {
    int queued = 0;
    canonical_due_ = ioctl(input_fd_, FIONREAD, &queued) == 0 ? queued : 0;
  }
  if (canonical_read_ > canonical_due_) return std::nullopt;
  pollfd ready{input_fd_, POLLIN, 0};
  if (poll(&ready, 1, 0) <= 0 || !(ready.revents & POLLIN)) return std::nullopt;
  // Echoed here whether or not the terminal echoed them as they came (it does not while the
  // shell reads a command line): the prompt shows what it takes.
  const size_t before = unread_.size();
  TRY_ASSIGN(const LineEditor::Step step, read_lines());
  canonical_read_ += static_cast<long>(unread_.size() - before);
  return step;
}

Status TerminalPrompt::enter_editing() {
  g_editing = 1;
  // Interrupted when a background run was stopped here and then brought to the foreground.
  int set;
  do {
    set = tcsetattr(input_fd_, TCSANOW, &mode_);
  } while (set != 0 && errno == EINTR);
  if (set != 0) return util::fail_errno(errno);
  editing_ = true;
  return {};
}

void TerminalPrompt::redraw() {
  g_resumed = 0;
  (void)write_all(echo_fd_, label_ + LineEditor::echo_of(entered_ + editor_.line()));
}

bool TerminalPrompt::finish(std::chrono::milliseconds limit) {
  if (!active_) return false;
  bool more = !is_white(unread_);
  unread_.clear();
  // In the prompt's own mode every byte is seen as it arrives, not only whole lines; a dumb
  // terminal's lines still come whole.
  if (codes_ && !editing_) (void)enter_editing();
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + limit;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    const auto wait = std::min(std::chrono::ceil<std::chrono::milliseconds>(end - now),
                               std::chrono::milliseconds(QUIET));
    pollfd ready{input_fd_, POLLIN, 0};
    const int got = poll(&ready, 1, static_cast<int>(wait.count()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || !(ready.revents & POLLIN)) break;
    char buf[4096];
    const ssize_t n = ::read(input_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    more = more || !is_white(std::string_view(buf, static_cast<size_t>(n)));
  }
  release();
  return more;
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
