#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/console.h"

namespace ferrylo::testing {

// Sends standard output into a pipe until `finish`, which returns what was written. The
// pipe is not a terminal, as for `ferrylo-cli list | head`. Meant for short outputs: the
// pipe is read only at the end.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    read_fd_ = fds[0];
    saved_fd_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
  }
  ~StdoutCapture() { finish(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string finish() {
    if (saved_fd_ < 0) return text_;
    std::fflush(stdout);
    ::dup2(saved_fd_, STDOUT_FILENO);
    ::close(saved_fd_);
    saved_fd_ = -1;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    ::close(read_fd_);
    return text_;
  }

 private:
  int read_fd_ = -1;
  int saved_fd_ = -1;
  std::string text_;
};

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Makes standard output count as a terminal (or not) for one scope.
class ScopedStdoutTerminal {
 public:
  explicit ScopedStdoutTerminal(bool value) {
    platform::set_terminal_override(platform::StdStream::Output, value);
  }
  ~ScopedStdoutTerminal() {
    platform::set_terminal_override(platform::StdStream::Output, std::nullopt);
  }
  ScopedStdoutTerminal(const ScopedStdoutTerminal&) = delete;
  ScopedStdoutTerminal& operator=(const ScopedStdoutTerminal&) = delete;
};

// Colour forced on: NO_COLOR unset and standard output taken for a terminal.
struct ForcedColor {
  ScopedEnv no_color{"NO_COLOR", std::nullopt};
  ScopedStdoutTerminal terminal{true};
};

}  // namespace ferrylo::testing
