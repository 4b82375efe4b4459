/*
 * Swaps descriptor 1 for /dev/null and back, while one atomic tracks which descriptor still
 * reaches the real output.
 */
#include "platform/quiet_stdout.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace ferrylo::platform {
namespace {

std::atomic<int> g_terminal_fd{STDOUT_FILENO};

}  // namespace

QuietStdout::QuietStdout() {
  std::fflush(stdout);
  util::UniqueFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_fd) return;
  // The minimum of 3 keeps the copy off descriptors 0 to 2, even if one is closed.
  util::UniqueFd saved(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!saved) return;
  if (::dup2(null_fd.get(), STDOUT_FILENO) < 0) return;
  saved_ = std::move(saved);
  outer_terminal_fd_ = g_terminal_fd.load();
  // Only the outermost silencer holds the real output.
  if (outer_terminal_fd_ == STDOUT_FILENO) g_terminal_fd.store(saved_.get());
}

QuietStdout::~QuietStdout() {
  if (!saved_) return;
  // Text still buffered must go to /dev/null before the real output returns.
  std::fflush(stdout);
  ::dup2(saved_.get(), STDOUT_FILENO);
  g_terminal_fd.store(outer_terminal_fd_);
}

int terminal_output_fd() {
  return g_terminal_fd.load();
}

}  // namespace ferrylo::platform
