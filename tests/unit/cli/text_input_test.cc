/*
 * Tests the counting of lines and characters and the reading of a text to share, either from an
 * argument or from standard input. The piped cases put a pipe in place of descriptor 0, fill it
 * and then call read_share_text, which needs the pipe's writer closed to see the end of a text
 * within its limit.
 */
#include "cli/text_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ferrylo::cli {
namespace {

TEST(TextInput, CountsLinesAndCharacters) {
  // A final newline ends its line without starting another, so "a\nb\n" is 2 lines and 4
  // characters. Characters are code points: the last row's 2 + 3 * 4 = 14 bytes count as 4.
  struct Case {
    const char* text;
    size_t lines;
    size_t characters;
  } cases[] = {
      {"abc", 1, 3},
      {"abc\n", 1, 4},
      {"a\nb", 2, 3},
      {"a\nb\n", 2, 4},
      {"a\n\nb", 3, 4},
      {"a\r\nb\r\n", 2, 6},
      {"\n", 1, 1},
      {"hello world", 1, 11},
      {"\xC3\xA9\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_lines(c.text), c.lines) << c.text;
    EXPECT_EQ(count_characters(c.text), c.characters) << c.text;
  }
}

TEST(TextInput, AGivenTextIsKeptUnlessBlankAndWithinTheLimit) {
  // The first text is exactly 14 bytes with its outer spaces, so it is on the limit; the "!" makes
  // 15.
  const TextLimit limit{14, "too large"};
  EXPECT_EQ(*read_share_text(std::string("  two  spaces "), limit), "  two  spaces ");
  const auto longer = read_share_text(std::string("  two  spaces !"), limit);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), StorageError::message("too large"));
}

// Standard input replaced by the read end of a pipe while it lives.
class PipedStdin {
 public:
  PipedStdin() {
    saved_ = ::dup(STDIN_FILENO);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    ::close(fds[0]);
    writer_ = fds[1];
  }
  ~PipedStdin() {
    end();
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  void write(std::string_view bytes) {
    EXPECT_EQ(::write(writer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The end of the input.
  void end() {
    // The destructor calls this again after a test has; the -1 keeps it from closing a number that
    // may since have been reused.
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }

 private:
  int saved_ = -1;
  int writer_ = -1;
};

// A blank argument means none; a piped text is taken whole and unchanged up to the limit.
TEST(TextInput, APipedTextIsTakenWholeUpToItsLimit) {
  const TextLimit limit{8, "too large"};
  const std::string not_utf8 =
      "stream did not contain valid UTF-8: standard input is not UTF-8 text; convert it first "
      "(iconv -t UTF-8), or share it as a file with 'ferrylo-cli send <file>'";
  const std::string blank = "No text provided. Pass text arguments or pipe stdin.";
  struct Case {
    std::optional<std::string> argument;
    std::string piped;
    Result<std::string> result;
  } cases[] = {
      {std::nullopt, " a\r\nb\n ", " a\r\nb\n "},
      {std::string(" \t"), "12345678", "12345678"},
      {std::nullopt, "123456789", util::fail_message("too large")},
      {std::nullopt, "caf\xC3", util::fail(StorageError::io(not_utf8))},
      {std::nullopt, " \n\u3000", util::fail_message(blank)},
      {std::nullopt, "", util::fail_message(blank)},
  };
  for (const auto& c : cases) {
    PipedStdin in;
    // Written before anything reads, which works because these few bytes fit in the pipe's buffer.
    in.write(c.piped);
    in.end();
    EXPECT_EQ(read_share_text(c.argument, limit), c.result) << c.piped;
  }
}

// Past the limit the text is refused at once: the rest is never waited for, however much follows.
TEST(TextInput, APipedTextPastItsLimitIsRefusedBeforeItsEnd) {
  PipedStdin in;
  in.write(std::string(100, 'x'));
  std::atomic<bool> returned{false};
  std::atomic<bool> ended{false};
  std::thread writer([&] {
    // A reader that waits for the end would hang here; after 30 seconds the pipe is closed, so the
    // test fails instead.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!returned && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Set before the pipe closes, so a reader woken by the end of input finds it already true.
    ended = true;
    in.end();
  });
  const auto text = read_share_text(std::nullopt, {99, "too large"});
  // Taken before `returned` is set, since that lets the writer thread set `ended` too.
  const bool before_the_end = !ended;
  returned = true;
  writer.join();
  EXPECT_EQ(text, util::fail_message("too large"));
  EXPECT_TRUE(before_the_end);
}

}  // namespace
}  // namespace ferrylo::cli
