/*
 * Drives a terminal prompt through a pseudo-terminal: the tests write keystrokes to the master
 * side, the prompt reads and writes the slave side, and what it drew is read back from the master.
 * They check which lines come back, what is echoed, how finish or destruction discards unread
 * input, and that the terminal's mode is restored. Some keystrokes must arrive while read_line is
 * already waiting, so those tests type from a second thread after a short sleep and join it before
 * judging the outcome. The last test uses a plain pipe instead.
 */
#include "platform/terminal_prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ferrylo::platform {
namespace {

// The mode saved in before_ serves twice: as the state that must be back after a prompt, and as
// the mode that a shell is imagined to restore.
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
    // Collects output until the terminal has been quiet for 100 ms. Reading consumes it, so a
    // second call returns only what was written since.
    std::string out;
    char buf[4096];
    for (pollfd p{master_, POLLIN, 0}; poll(&p, 1, 100) > 0 && (p.revents & POLLIN);) {
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // The same without the carriage returns that the terminal adds before each line feed.
  std::string shown_text() {
    std::string out = shown();
    std::erase(out, '\r');
    return out;
  }
  // While the slave is in line mode, poll reports input only for a finished line or an end of
  // input, so a half-typed line does not count here.
  bool input_waiting() {
    pollfd p{slave_, POLLIN, 0};
    return poll(&p, 1, 100) > 0;
  }
  // Bytes that arrive while a shell reads its command line, raw and unechoed, are still queued
  // when it gives the terminal back to the program in its own mode.
  void queue_as_a_shell_would(std::string_view bytes) {
    termios raw = before_;
    // Without ICANON the bytes queue one by one instead of as edited lines, and without ICRNL a
    // typed return stays "\r". That is why the queued test data ends its lines in "\r".
    raw.c_lflag &= ~tcflag_t{ICANON | ECHO};
    raw.c_iflag &= ~tcflag_t{ICRNL};
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &raw), 0);
    type(bytes);
    int queued = 0;
    // Bytes written to the master may take a moment to reach the slave's queue. Putting the old
    // mode back too early would let the late ones be processed under it, so this waits up to 200
    // times 5 ms for all of them.
    for (int i = 0; i < 200 && queued < static_cast<int>(bytes.size()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(ioctl(slave_, FIONREAD, &queued), 0);
    }
    // TCSANOW keeps the queued input; a change with TCSAFLUSH would throw away the very bytes the
    // test needs.
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &before_), 0);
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

    // The terminal wraps a paste in ESC[200~ and ESC[201~. One read returns the whole paste, blank
    // line included and without the markers, instead of stopping at its first line feed.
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
  // The search for the closing sequence starts where the opening one was found, so paste mode must
  // be switched off after it was switched on.
  const size_t on = out.find("\x1b[?2004h");
  ASSERT_NE(on, std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[?2004l", on), std::string::npos) << out;
}

// A dumb terminal shows escape sequences raw: the prompt writes none and leaves the mode, its
// echo and its line editing to the terminal, and still drains what came after the line.
TEST_F(PseudoTerminal, ADumbTerminalKeepsItsOwnModeAndGetsNoEscapeSequence) {
  {
    auto prompt = TerminalPrompt::open_on(slave_, slave_, "pair> ", false);
    ASSERT_TRUE(prompt);
    std::thread typist([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // 0x7f is the default erase key of a Linux terminal: two of them cut "firts" to "fir", and
      // "st line" then completes "first line".
      type("firts\x7f\x7fst line\nsecond\n");
    });
    auto line = prompt->read_line();
    typist.join();
    ASSERT_TRUE(line && *line);
    EXPECT_EQ(**line, "first line\n") << "the terminal's own erase applies";
    termios during{};
    ASSERT_EQ(tcgetattr(slave_, &during), 0);
    EXPECT_EQ(during.c_lflag, before_.c_lflag);
    EXPECT_TRUE(prompt->finish()) << "the line behind it is discarded, and said to be";
  }
  EXPECT_FALSE(input_waiting());
  const std::string out = shown();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  // Position 0 also shows that no "pair> " was written ahead of the echo.
  EXPECT_EQ(out.find("firts"), 0u) << "echoed once, by the terminal: " << out;
  EXPECT_EQ(out.find("firts", 1), std::string::npos) << out;
}

TEST_F(PseudoTerminal, EndOfInputTypedAheadOrAtThePrompt) {
  // Byte 0x04 is Ctrl+D. In the first round the terminal's line mode handles it before the read;
  // in the second it reaches a prompt that is already waiting. Both must give a successful read
  // that holds no line, which differs from a failed read.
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

TEST_F(PseudoTerminal, BytesQueuedBeforeThePromptAreKeptInOrderAndEchoed) {
  // In the first case three lines are read and "ls" stays behind, so finish reports more. In the
  // second, "hel" is queued and "lo\n" typed later, which make one line and leave nothing.
  struct Case {
    const char* name;
    std::string queued;
    std::string typed_later;
    std::vector<std::string> lines;
    std::string echo;
    bool more;  // what finish reports
  } cases[] = {
      {"lines, a blank line and the next command",
       "hello\rworld\r\rls\r",
       "",
       {"hello\n", "world\n", "\n"},
       "hello\nworld\n\n",
       true},
      {"the start of a line", "hel", "lo\n", {"hello\n"}, "hello\n", false},
  };
  for (const auto& c : cases) {
    queue_as_a_shell_would(c.queued);
    auto prompt = TerminalPrompt::open_on(slave_, slave_);
    ASSERT_TRUE(prompt) << c.name;
    std::thread later([&] {
      if (c.typed_later.empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      type(c.typed_later);
    });
    std::vector<std::string> lines;
    // The loop stops at the expected count because one more read would take the leftover command,
    // or wait for input that never comes.
    while (lines.size() < c.lines.size()) {
      auto line = prompt->read_line();
      ASSERT_TRUE(line && *line) << c.name;
      lines.push_back(**line);
    }
    later.join();
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(prompt->finish(), c.more) << c.name;
    // The echo is searched for, not compared whole, since the output also carries the prompt's
    // escape sequences.
    EXPECT_NE(shown_text().find(c.echo), std::string::npos) << c.name;
    EXPECT_FALSE(input_waiting()) << c.name;
  }
}

TEST_F(PseudoTerminal, FinishDrainsWhatIsStillArrivingWithinItsLimit) {
  // The endless sender runs for 1500 ms against a limit of 300 ms, so finish must return while it
  // is still typing. The other two stop well before finish may give up.
  struct Case {
    const char* name;
    std::chrono::milliseconds sending;  // a chunk every 30 ms for this long
    std::string chunk;
    std::chrono::milliseconds limit;
    bool drained;  // whether finish outlasts the sender
  } cases[] = {
      {"a paste still arriving", std::chrono::milliseconds(600), "echo L >> LEAK\n",
       TerminalPrompt::DRAIN_LIMIT, true},
      {"only line breaks", std::chrono::milliseconds(300), "\r\n", TerminalPrompt::DRAIN_LIMIT,
       true},
      {"a terminal that never stops", std::chrono::milliseconds(1500), "x",
       std::chrono::milliseconds(300), false},
  };
  for (const auto& c : cases) {
    auto prompt = TerminalPrompt::open_on(slave_, slave_);
    ASSERT_TRUE(prompt) << c.name;
    type("note\n");
    ASSERT_EQ(prompt->read_line().value(), "note\n") << c.name;
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      const auto end = std::chrono::steady_clock::now() + c.sending;
      while (std::chrono::steady_clock::now() < end) {
        type(c.chunk);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      sent = true;
    });
    // Gives the first chunk time to arrive, so finish starts with input on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool more = prompt->finish(c.limit);
    // Must be read before the join, after which `sent` is true in every case.
    EXPECT_EQ(sent.load(), c.drained) << c.name;
    sender.join();
    // Line breaks alone do not count as discarded input, so finish reports nothing more for them
    // although it still drains them.
    EXPECT_EQ(more, c.chunk != "\r\n") << c.name;
    if (c.drained) {
      EXPECT_FALSE(input_waiting()) << c.name << ": nothing is left for the shell";
    }
    tcflush(slave_, TCIFLUSH);
  }
}

TEST_F(PseudoTerminal, GoingOnAfterAStopTakesTheModeAgainAndDrawsTheLine) {
  auto prompt = TerminalPrompt::open_on(slave_, slave_, "pair> ");
  ASSERT_TRUE(prompt);
  type("one\n");
  ASSERT_EQ(prompt->read_line().value(), "one\n");
  // The signal has to go to the thread that sits in read_line; sent to the process, it could be
  // handled by the typing thread and leave the read undisturbed.
  const pthread_t reader = pthread_self();
  std::thread shell([&] {
    type("tw");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // While the program was stopped the shell had the terminal in its own mode.
    tcsetattr(slave_, TCSANOW, &before_);
    pthread_kill(reader, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    type("o\n");
  });
  auto line = prompt->read_line();
  shell.join();
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "two\n");
  const std::string out = shown_text();
  // Paste mode, prompt text, first line and the half-typed "tw" must stand in one unbroken run.
  // From there on, the first and last "o\n" must be the same one; a second echo by the terminal
  // would set them apart.
  const size_t drawn = out.find("\x1b[?2004hpair> one\ntw");
  ASSERT_NE(drawn, std::string::npos) << out;
  // Echoed once, by the prompt: the terminal's own echo is off again.
  EXPECT_EQ(out.substr(drawn).find("o\n"), out.substr(drawn).rfind("o\n")) << out;
}

// With a pipe for input and -1 for output, a last line without a line feed is still returned as it
// is, "b", and only the next read reports the end.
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
