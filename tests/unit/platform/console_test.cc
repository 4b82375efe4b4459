/*
 * Tests the terminal query with its override, and the SIGPIPE setting, on real pipes.
 */
#include "platform/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace ferrylo::platform {
namespace {

TEST(IsTerminal, PipesAreNotTerminalsAndTestsMayOverride) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Putting standard output on a pipe makes the answer known however the tests are run. The
  // duplicate is what restores it at the end.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  EXPECT_FALSE(is_terminal(StdStream::Output));
  set_terminal_override(StdStream::Output, true);
  EXPECT_TRUE(is_terminal(StdStream::Output));
  EXPECT_EQ(is_terminal(StdStream::Error), ::isatty(STDERR_FILENO) == 1)
      << "an override is per stream";
  set_terminal_override(StdStream::Output, std::nullopt);
  EXPECT_FALSE(is_terminal(StdStream::Output));
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(IgnoreSigpipe, AClosedReaderBecomesAWriteError) {
  ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Without the start-up setting this write would end the test program.
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  // Checked before the close below, which could change errno.
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace ferrylo::platform
