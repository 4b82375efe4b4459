#include "platform/terminal_prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace ferrylo::platform {
namespace {

class PseudoTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(tcgetattr(slave_, &before_), 0);
  }
  void TearDown() override {
    close(master_);
    close(slave_);
  }
  void type(std::string_view bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // What the program wrote to the terminal so far.
  std::string shown() {
    std::string out;
    char buf[4096];
    for (pollfd p{master_, POLLIN, 0}; poll(&p, 1, 100) > 0 && (p.revents & POLLIN);) {
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  bool input_waiting() {
    pollfd p{slave_, POLLIN, 0};
    return poll(&p, 1, 100) > 0;
  }

  int master_ = -1;
  int slave_ = -1;
  termios before_{};
};

TEST_F(PseudoTerminal, LinesTypedAheadThenAPasteThenEverythingPutBack) {
  {
    auto prompt = TerminalPrompt::open_on(slave_, slave_);
    ASSERT_TRUE(prompt);
    // Typed before the first read: the terminal's own line editing has these already.
    type("ahead\n");
    auto ahead = prompt->read_line();
    ASSERT_TRUE(ahead && *ahead);
    EXPECT_EQ(**ahead, "ahead\n");

    type("\x1b[200~one\n\ntwo\n\x1b[201~");
    auto pasted = prompt->read_line();
    ASSERT_TRUE(pasted && *pasted);
    EXPECT_EQ(**pasted, "one\n\ntwo\n");
    type("left for nobody\n");
    EXPECT_TRUE(input_waiting());
  }
  EXPECT_FALSE(input_waiting()) << "unread input is discarded";
  termios after{};
  ASSERT_EQ(tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag, before_.c_lflag);
  EXPECT_EQ(after.c_iflag, before_.c_iflag);
  const std::string out = shown();
  const size_t on = out.find("\x1b[?2004h");
  ASSERT_NE(on, std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[?2004l", on), std::string::npos) << out;
}

TEST_F(PseudoTerminal, EndOfInputTypedAheadOrAtThePrompt) {
  for (const bool ahead : {true, false}) {
    auto prompt = TerminalPrompt::open_on(slave_, slave_);
    ASSERT_TRUE(prompt);
    if (ahead) type("\x04");
    // Otherwise the read finds nothing waiting, switches to the prompt's own mode and waits.
    std::thread later([&] {
      if (ahead) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      type("\x04");
    });
    auto line = prompt->read_line();
    later.join();
    ASSERT_TRUE(line) << ahead;
    EXPECT_FALSE(*line) << ahead;
  }
}

TEST(TerminalPrompt, ReadsPlainLinesWhereThereIsNoTerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "a\nb", 3), 3);
  close(fds[1]);
  auto prompt = TerminalPrompt::open_on(fds[0], -1);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->read_line().value(), "a\n");
  EXPECT_EQ(prompt->read_line().value(), "b");
  EXPECT_EQ(prompt->read_line().value(), std::nullopt);
  close(fds[0]);
}

}  // namespace
}  // namespace ferrylo::platform
