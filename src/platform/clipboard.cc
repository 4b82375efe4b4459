#include "platform/clipboard.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs.h"
#include "platform/spawn.h"
#include "util/fd.h"

namespace ferrylo::platform {
namespace {

// Writes to a pipe whose reader may already be gone. SIGPIPE is held back for the write and a
// SIGPIPE it raised is taken off again, so the caller sees EPIPE whatever the process does with
// that signal.
OsStatus write_to_child(int fd, std::string_view bytes) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  OsStatus written = write_all(fd, bytes);

  if (!written && written.error() == EPIPE && !was_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

// How one program did: taken (the whole text and exit status 0), not started (not found, or
// not runnable), or failed in some other way.
enum class CopyOutcome { Taken, NotStarted, Failed };

CopyOutcome copy_with(const std::vector<std::string>& argv, std::string_view text) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return CopyOutcome::Failed;
  util::UniqueFd read_end(ends[0]);
  util::UniqueFd write_end(ends[1]);

  auto child = start_program(argv, SpawnOptions{.stdin_fd = read_end.get()});
  read_end.reset();
  if (!child) return CopyOutcome::NotStarted;
  const bool written = write_to_child(write_end.get(), text).has_value();
  // End of input: the program may now take over the selection and exit.
  write_end.reset();
  const auto status = child->wait();
  return written && status && status->success() ? CopyOutcome::Taken : CopyOutcome::Failed;
}

std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

std::vector<std::vector<std::string>> clipboard_programs() {
  std::vector<std::vector<std::string>> programs;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) programs.push_back({"wl-copy"});
  programs.push_back({"xclip", "-selection", "clipboard"});
  programs.push_back({"xsel", "--clipboard", "--input"});
  return programs;
}

Status set_clipboard_text(std::string_view text) {
  std::vector<std::string> missing, failed;
  for (const auto& argv : clipboard_programs()) {
    switch (copy_with(argv, text)) {
      case CopyOutcome::Taken:
        return {};
      case CopyOutcome::NotStarted:
        missing.push_back(argv.front());
        break;
      case CopyOutcome::Failed:
        failed.push_back(argv.front());
        break;
    }
  }
  if (failed.empty()) {
    return util::fail_message(fmt::format("{}: no clipboard program found ({} is needed)",
                                          CLIPBOARD_FAILURE, joined_names(missing)));
  }
  return util::fail_message(fmt::format("{}: {} failed", CLIPBOARD_FAILURE, joined_names(failed)));
}

}  // namespace ferrylo::platform
