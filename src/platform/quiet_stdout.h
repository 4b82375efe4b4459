#pragma once

#include "util/fd.h"

namespace ferrylo::platform {

// Sends standard output to /dev/null for the life of the value, both the C stream and the
// descriptor, and puts it back after (each flushed first). For steps whose console lines would
// land in the middle of a full-screen view. When /dev/null cannot be opened nothing changes.
class QuietStdout {
 public:
  QuietStdout();
  ~QuietStdout();
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  util::UniqueFd saved_;
  int outer_terminal_fd_ = 1;
};

// The descriptor that reaches what standard output was before any QuietStdout: standard output
// itself when none is active. Async-signal-safe, for restoring a terminal from a signal handler.
int terminal_output_fd();

}  // namespace ferrylo::platform
