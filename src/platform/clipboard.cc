#include "platform/clipboard.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/fs.h"
#include "platform/spawn.h"
#include "util/fd.h"

namespace ferrylo::platform {
namespace {

using Clock = std::chrono::steady_clock;

int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
}

// Writes all of `bytes` to a non-blocking descriptor by `deadline`: ETIMEDOUT when the reader
// has not taken them by then.
OsStatus write_by(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(errno);
    if (Clock::now() >= deadline) return std::unexpected(ETIMEDOUT);
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, ms_until(deadline)) < 0 && errno != EINTR) {
      return std::unexpected(errno);
    }
  }
  return {};
}

// Writes to a pipe whose reader may already be gone. SIGPIPE is held back for the write and a
// SIGPIPE it raised is taken off again, so the caller sees EPIPE whatever the process does with
// that signal.
OsStatus write_to_child(int fd, std::string_view bytes, Clock::time_point deadline) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  OsStatus written = write_by(fd, bytes, deadline);

  if (!written && written.error() == EPIPE && !was_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

// How one program did: taken (the whole text and exit status 0), not started (not found, or
// not runnable), stopped (it had not taken the text and exited in time), or failed in some
// other way.
enum class CopyOutcome { Taken, NotStarted, Stopped, Failed };

CopyOutcome copy_with(const std::vector<std::string>& argv, std::string_view text,
                      std::chrono::milliseconds limit) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return CopyOutcome::Failed;
  util::UniqueFd read_end(ends[0]);
  util::UniqueFd write_end(ends[1]);
  // Only this end: the program reads as usual.
  const int flags = ::fcntl(write_end.get(), F_GETFL);
  if (flags < 0 || ::fcntl(write_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return CopyOutcome::Failed;
  }

  const Clock::time_point deadline = Clock::now() + limit;
  auto child = start_program(argv, SpawnOptions{.stdin_fd = read_end.get()});
  read_end.reset();
  if (!child) return CopyOutcome::NotStarted;
  const OsStatus written = write_to_child(write_end.get(), text, deadline);
  // End of input: the program may now take over the selection and exit.
  write_end.reset();
  if (!written && written.error() == ETIMEDOUT) {
    child->kill();
    return CopyOutcome::Stopped;
  }
  const auto status = child->wait_for(std::chrono::milliseconds(ms_until(deadline)));
  if (status && !*status) {
    child->kill();
    return CopyOutcome::Stopped;
  }
  return written && status && (*status)->success() ? CopyOutcome::Taken : CopyOutcome::Failed;
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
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

Status set_clipboard_text(std::string_view text, std::chrono::milliseconds limit) {
  std::vector<std::string> missing, stopped, failed;
  for (const auto& argv : clipboard_programs()) {
    switch (copy_with(argv, text, limit)) {
      case CopyOutcome::Taken:
        return {};
      case CopyOutcome::NotStarted:
        missing.push_back(argv.front());
        break;
      case CopyOutcome::Stopped:
        stopped.push_back(argv.front());
        break;
      case CopyOutcome::Failed:
        failed.push_back(argv.front());
        break;
    }
  }
  if (failed.empty() && stopped.empty()) {
    return util::fail_message(fmt::format("{}: no clipboard program found ({} is needed)",
                                          CLIPBOARD_FAILURE, joined_names(missing)));
  }
  std::string why;
  if (!stopped.empty()) {
    why = fmt::format("{} did not finish within {} and {} stopped", joined_names(stopped),
                      limit_text(limit), stopped.size() == 1 ? "was" : "were");
  }
  if (!failed.empty())
    why += fmt::format("{}{} failed", why.empty() ? "" : "; ", joined_names(failed));
  return util::fail_message(fmt::format("{}: {}", CLIPBOARD_FAILURE, why));
}

}  // namespace ferrylo::platform
