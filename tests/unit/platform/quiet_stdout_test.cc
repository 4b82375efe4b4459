#include "platform/quiet_stdout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace ferrylo::platform {
namespace {

// Standard output into a pipe for the test, so what reaches it can be read back.
class QuietStdoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::fflush(stdout);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
  }
  void TearDown() override {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(read_fd_);
  }
  std::string shown() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);  // closes the pipe's last writer
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(read_fd_, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

  int read_fd_ = -1;
  int saved_ = -1;
};

TEST_F(QuietStdoutTest, KeepsBothWritersOffAndPutsThemBack) {
  std::fputs("before ", stdout);  // still buffered when the silencer starts
  EXPECT_EQ(terminal_output_fd(), STDOUT_FILENO);
  {
    QuietStdout quiet;
    std::fputs("hidden ", stdout);
    ::write(STDOUT_FILENO, "raw ", 4);
    {
      QuietStdout nested;
      std::fputs("deeper ", stdout);
      EXPECT_NE(terminal_output_fd(), STDOUT_FILENO);
      ::write(terminal_output_fd(), "direct ", 7);
    }
    std::fputs("still hidden ", stdout);
  }
  EXPECT_EQ(terminal_output_fd(), STDOUT_FILENO);
  std::fputs("after", stdout);
  EXPECT_EQ(shown(), "before direct after");
}

}  // namespace
}  // namespace ferrylo::platform
