/*
 * Checks the exact bytes sent to a terminal and the state it is left in. frame_bytes() is tested
 * alone by comparing two buffers, while Terminal and TerminalGuard run on a pseudo-terminal whose
 * master side shows what they wrote. Reading the master also empties it, so each expectation
 * covers just the output since the read before. The guard tests save the terminal modes first and
 * compare them after release or after a signal. Tests that change the environment or signal
 * handlers put the earlier values back, because the whole process shares them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "tui/toolkit/terminal.h"
#include "util/fd.h"

namespace ferrylo::tui {
namespace {

constexpr Color RED{200, 0, 0};
constexpr Color BLUE{0, 0, 200};

// Cursor positions in the output are 1-based and row first, so cell (3, 1) is reached with "2;4".
// The jump skips unchanged cells, and the reset before "c" drops the bold red of "ab". Nothing
// follows "c" because it already has the plain look.
TEST(FrameBytes, MovesOnlyToChangedCellsAndSetsTheirLook) {
  Buffer before(Rect{0, 0, 4, 2});
  Buffer after = before;
  after.set_string(0, 0, "ab", Style::with_fg(RED).bold());
  after.set_string(3, 1, "c", Style{});
  EXPECT_EQ(frame_bytes(before, after, true), "\x1b[1;1H\x1b[1;38;2;200;0;0mab\x1b[2;4H\x1b[0mc");
  EXPECT_EQ(frame_bytes(before, after, false), "\x1b[1;1H\x1b[1mab\x1b[2;4H\x1b[0mc");
  // Equal buffers must give no bytes at all, not even a reset.
  EXPECT_EQ(frame_bytes(after, after, true), "");
}

TEST(FrameBytes, ChangesOnlyWhatDiffersAndResetsAtTheEnd) {
  Buffer before(Rect{0, 0, 3, 1});
  Buffer after = before;
  after.set_string(0, 0, "xyz", Style{RED, BLUE, UNDERLINED});
  // This style names only a foreground, so the cell keeps the blue background and the underline
  // set before. That is why the expected bytes for "Y" change the foreground alone.
  after.set_string(1, 0, "Y", Style::with_fg(BLUE));
  EXPECT_EQ(frame_bytes(before, after, true),
            "\x1b[1;1H\x1b[4;38;2;200;0;0;48;2;0;0;200mx\x1b[38;2;0;0;200mY\x1b[38;2;200;0;0mz"
            "\x1b[0m");
  // Without colour a style of colours alone writes no SGR at all.
  Buffer colored = before;
  colored.set_string(1, 0, "q", Style{RED, BLUE, NONE});
  EXPECT_EQ(frame_bytes(before, colored, false), "\x1b[1;2Hq");
}

// The blanks cover the glyph's two columns, then the cursor goes back to draw it and is placed by
// number after it. The two unchanged cells behind "b" are written too, since the glyph may have
// disturbed the rest of the row.
TEST(FrameBytes, AnUnsteadyGlyphIsBlankedFirstAndTheCursorPlacedAfterIt) {
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  Buffer before(Rect{0, 0, 6, 1}), after(Rect{0, 0, 6, 1});
  after.set_string(0, 0, "a" + family + "b", Style{});
  // Whatever width the terminal gives the sequence, "b" lands in column 4 and column 3 is clean.
  EXPECT_EQ(frame_bytes(before, after, false), "\x1b[1;1Ha  \x1b[1;2H" + family + "\x1b[1;4Hb  ");
}

TEST(FrameBytes, CursorFollowsWideCharacters) {
  Buffer before(Rect{0, 0, 4, 1});
  Buffer after = before;
  // The literal is split because a hex escape takes every hex digit that follows, and "a" and "b"
  // would be read as part of it.
  after.set_string(0, 0,
                   "\xE5\xA0\xB1"
                   "ab",
                   Style{});
  // The wide glyph moves the cursor two columns, so "ab" needs no cursor move of its own.
  EXPECT_EQ(frame_bytes(before, after, true),
            "\x1b[1;1H\xE5\xA0\xB1"
            "ab");
}

// A pseudo-terminal pair; the test reads what the program side writes from the master.
struct Pty {
  util::UniqueFd master, slave;
  Pty(uint16_t cols, uint16_t rows) {
    int m = -1, s = -1;
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    EXPECT_EQ(openpty(&m, &s, nullptr, nullptr, &ws), 0);
    master = util::UniqueFd(m);
    slave = util::UniqueFd(s);
    // Non-blocking, so that a read on the master cannot hang the test.
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  }
  // Sets the size on the slave side, where the code under test asks for it.
  void resize(uint16_t cols, uint16_t rows) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    ioctl(slave.get(), TIOCSWINSZ, &ws);
  }
  // Collects output until nothing has arrived for 50 ms. An expected empty result therefore costs
  // one such wait, and output sent later would land in the next call.
  std::string read_all() {
    std::string out;
    char buf[4096];
    while (true) {
      pollfd p{master.get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) break;
      const ssize_t n = read(master.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

TEST(TerminalTest, DrawsChangesFollowsTheSizeAndShowsTheCursorOnRelease) {
  Pty pty(20, 5);
  {
    // The inner scope ends the terminal's life while the pty is still open, so the bytes written
    // on release can be read below.
    auto term = Terminal::create_on(pty.slave.get(), true);
    ASSERT_TRUE(term.has_value());
    EXPECT_EQ(term->size(), (Rect{0, 0, 20, 5}));
    ASSERT_TRUE(term->clear());
    EXPECT_EQ(pty.read_all(), "\x1b[0m\x1b[2J");

    Rect seen;
    const auto hello = [&](Frame& f) {
      seen = f.size();
      f.buffer().set_string(0, 0, "hi", Style{});
    };
    ASSERT_TRUE(term->draw(hello));
    EXPECT_EQ(seen, (Rect{0, 0, 20, 5}));
    EXPECT_EQ(pty.read_all(), "\x1b[1;1Hhi\x1b[?25l");
    // The same frame again writes nothing.
    ASSERT_TRUE(term->draw(hello));
    EXPECT_EQ(pty.read_all(), "");
    // Every draw starts from a blank buffer: "hi" is not carried over, so column 0 turns from "h"
    // into a space and column 1 from "i" into "o".
    ASSERT_TRUE(term->draw([](Frame& f) { f.buffer().set_string(1, 0, "o", Style{}); }));
    EXPECT_EQ(pty.read_all(), "\x1b[1;1H o\x1b[?25l");

    // A new size clears the screen and draws the whole frame at it.
    pty.resize(6, 2);
    // No signal or call announces the resize; draw() has to notice the new size itself.
    ASSERT_TRUE(term->draw([&](Frame& f) {
      seen = f.size();
      f.buffer().set_string(0, 1, "x", Style{});
    }));
    EXPECT_EQ(seen, (Rect{0, 0, 6, 2}));
    EXPECT_EQ(pty.read_all(), "\x1b[0m\x1b[2J\x1b[2;1Hx\x1b[?25l");
  }
  EXPECT_EQ(pty.read_all(), "\x1b[?25h");
}

// A pipe accepts writes but has no window size, so 80 by 24 is used. An invalid descriptor is an
// error instead.
TEST(TerminalTest, SizeFallsBackWithoutATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  util::UniqueFd r(fds[0]), w(fds[1]);
  auto term = Terminal::create_on(w.get(), true);
  ASSERT_TRUE(term.has_value());
  EXPECT_EQ(term->size(), (Rect{0, 0, 80, 24}));
  EXPECT_FALSE(Terminal::create_on(-1, true).has_value());
}

TEST(NoColor, OnlyANonEmptyValueCounts) {
  const char* saved = getenv("NO_COLOR");
  // Copied before the first change, because setenv and unsetenv may invalidate the pointer getenv
  // returned.
  const std::string keep = saved ? saved : "";
  unsetenv("NO_COLOR");
  EXPECT_FALSE(no_color_requested());
  setenv("NO_COLOR", "", 1);
  EXPECT_FALSE(no_color_requested());
  setenv("NO_COLOR", "1", 1);
  EXPECT_TRUE(no_color_requested());
  if (saved)
    setenv("NO_COLOR", keep.c_str(), 1);
  else
    unsetenv("NO_COLOR");
}

// Compares field by field, so a failure shows which group of modes differs. Line speeds are not
// compared.
void expect_same_modes(const termios& a, const termios& b) {
  EXPECT_EQ(a.c_iflag, b.c_iflag);
  EXPECT_EQ(a.c_oflag, b.c_oflag);
  EXPECT_EQ(a.c_cflag, b.c_cflag);
  EXPECT_EQ(a.c_lflag, b.c_lflag);
  EXPECT_EQ(std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc), 0);
}

termios modes_of(int fd) {
  termios t{};
  EXPECT_EQ(tcgetattr(fd, &t), 0);
  return t;
}

TEST(TerminalGuardTest, RawModeAndAlternateScreenUntilReleased) {
  Pty pty(80, 24);
  const termios before = modes_of(pty.slave.get());
  std::optional<TerminalGuard> held;
  {
    auto guard = TerminalGuard::enter_on(pty.slave.get(), pty.slave.get());
    ASSERT_TRUE(guard.has_value());
    const termios raw = modes_of(pty.slave.get());
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (IXON | ICRNL), 0u);
    // Output flags stay as they were; raw mode here concerns input.
    EXPECT_EQ(raw.c_oflag, before.c_oflag);
    // In order: alternate screen, a pushed keyboard mode, bracketed paste. The release below
    // undoes them in reverse, after resetting the style and before showing the cursor.
    EXPECT_EQ(pty.read_all(), "\x1b[?1049h\x1b[>1u\x1b[?2004h");
    // One guard at a time: a second one would save the raw modes as those to restore.
    EXPECT_FALSE(TerminalGuard::enter_on(pty.slave.get(), pty.slave.get()).has_value());
    // Moving hands over the duty to restore. The source is destroyed at the end of this scope and
    // must leave the terminal alone.
    held.emplace(std::move(*guard));
  }
  // The moved-from guard has gone without restoring anything.
  EXPECT_EQ(pty.read_all(), "");
  EXPECT_EQ(modes_of(pty.slave.get()).c_lflag & ICANON, 0u);
  held.reset();
  expect_same_modes(modes_of(pty.slave.get()), before);
  EXPECT_EQ(pty.read_all(), "\x1b[0m\x1b[?2004l\x1b[<u\x1b[?1049l\x1b[?25h");
  restore_terminal();  // a second restore does nothing
  EXPECT_EQ(pty.read_all(), "");
}

TEST(TerminalGuardTest, NotATerminalIsAnError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  util::UniqueFd r(fds[0]), w(fds[1]);
  auto guard = TerminalGuard::enter_on(r.get(), w.get());
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error().kind(), StorageError::Kind::Io);
}

// The type a signal handler may write and normal code may read.
volatile sig_atomic_t g_terminated = 0;
void on_term(int) {
  g_terminated = 1;
}

// Both handlers are set before the guard is entered, because the guard has to find them in place
// to hand the signal on later.
TEST(TerminalGuardTest, SignalRestoresThenTakesItsEarlierEffect) {
  struct sigaction mine {
  }, old_term{}, old_hup{};
  mine.sa_handler = on_term;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGTERM, &mine, &old_term), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &old_hup), 0);

  Pty pty(80, 24);
  const termios before = modes_of(pty.slave.get());
  {
    auto guard = TerminalGuard::enter_on(pty.slave.get(), pty.slave.get());
    ASSERT_TRUE(guard.has_value());
    // Drops the bytes written on entry so that the check after the signal sees only the restore.
    pty.read_all();
    // An ignored signal stays ignored while the dashboard runs.
    struct sigaction hup {};
    sigaction(SIGHUP, nullptr, &hup);
    EXPECT_EQ(hup.sa_handler, SIG_IGN);

    g_terminated = 0;
    // raise() returns only after the handler has run in this thread, so the results can be checked
    // at once.
    raise(SIGTERM);
    EXPECT_EQ(g_terminated, 1);
    expect_same_modes(modes_of(pty.slave.get()), before);
    EXPECT_EQ(pty.read_all(), "\x1b[0m\x1b[?2004l\x1b[<u\x1b[?1049l\x1b[?25h");
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    // The earlier handler is installed again, so a second SIGTERM would reach it directly.
    EXPECT_EQ(now.sa_handler, on_term);
  }
  EXPECT_EQ(pty.read_all(), "");  // released after the signal: nothing twice
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
}

}  // namespace
}  // namespace ferrylo::tui
