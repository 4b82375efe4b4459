/*
 * Drives LineEditor byte by byte, without a terminal. The Step that feed returns tells whether a
 * line is complete, the input has ended or more is needed; take_line and take_echo then hand over
 * the text and what the terminal is to show. Bytes between the paste markers are kept as text
 * instead of acting as keys, so a line and its echo can differ and are checked separately.
 */
#include "platform/line_editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrylo::platform {
namespace {

struct Fed {
  std::vector<std::string> lines;  // "<end>" for an end of input
  std::string pending;             // the unfinished line after the last byte
  std::string echo;
};

// Runs a whole input through one editor. Lines are taken as soon as they are reported, but the
// echo is collected only once at the end, so it covers the whole input.
Fed feed_all(std::string_view bytes) {
  LineEditor editor;
  Fed fed;
  for (const char b : bytes) {
    switch (editor.feed(b)) {
      case LineEditor::Step::More:
        break;
      case LineEditor::Step::Line:
        fed.lines.push_back(editor.take_line());
        break;
      case LineEditor::Step::End:
        fed.lines.push_back("<end>");
        break;
    }
  }
  fed.echo = editor.take_echo();
  fed.pending = editor.take_line();
  return fed;
}

// The markers a terminal sends around pasted text in bracketed paste mode.
constexpr const char* START = "\x1b[200~";
constexpr const char* END = "\x1b[201~";

TEST(LineEditor, TypedKeysEditAndAPasteArrivesWhole) {
  // Erasing one column takes three bytes: step back, overwrite with a space, step back again. A
  // character two columns wide therefore needs it twice.
  const std::string erase_one = "\b \b";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
    std::string echo;
    std::string pending = "";
  } cases[] = {
      {"typed lines", "ab\ncd\r", {"ab\n", "cd\n"}, "ab\r\ncd\r\n"},
      {"erase",
       "ab\x7f"
       "c\n",
       {"ac\n"},
       "ab" + erase_one + "c\r\n"},
      {"erase stops at the line's start",
       "\x7f\x7f"
       "a\n",
       {"a\n"},
       "a\r\n"},
      {"a wide character takes two columns back",
       "\xE6\x97\xA5\x7f\n",
       {"\n"},
       "\xE6\x97\xA5" + erase_one + erase_one + "\r\n"},
      {"kill",
       "abc\x15"
       "d\n",
       {"d\n"},
       "abc" + erase_one + erase_one + erase_one + "d\r\n"},
      {"word erase", "ab cd\x17\n", {"ab \n"}, "ab cd" + erase_one + erase_one + "\r\n"},
      {"end of input on an empty line", "\x04", {"<end>"}, ""},
      {"end of input after text", "ab\x04", {"ab"}, "ab"},
      {"keys and other controls are dropped",
       "a\x1b[A\x1bOB\x01\x1b[1;5C"
       "b\n",
       {"ab\n"},
       "ab\r\n"},
      {"Alt with a key is the key", "\x1bx\n", {"x\n"}, "x\r\n"},
      {"a paste with blank lines is one line",
       std::string(START) + "one\n\ntwo\n" + END + "\n",
       {"one\n\ntwo\n", "\n"},
       "one\r\n\r\ntwo\r\n\r\n"},
      {"a paste without a final line break goes on as typed",
       std::string("x") + START + "pasted" + END + "y\n",
       {"xpastedy\n"},
       "xpastedy\r\n"},
      {"typed erase reaches back into a paste",
       std::string(START) + "ab" + END + "\x7f\n",
       {"a\n"},
       "ab" + erase_one + "\r\n"},
      {"controls in a paste are kept, never echoed",
       std::string(START) + "a\x1b]0;t\x07\t\xE2\x80\xAE" + "b" + END,
       {},
       "a\xEF\xBF\xBD]0;t\xEF\xBF\xBD \xEF\xBF\xBD"
       "b",
       "a\x1b]0;t\x07\t\xE2\x80\xAE"
       "b"},
      {"end of input inside a paste is text",
       std::string(START) + "a\x04"
                            "b",
       {},
       "a\xEF\xBF\xBD"
       "b",
       "a\x04"
       "b"},
  };
  // An end of input after text yields "ab" without a line break, whereas on an empty line it
  // yields the end itself. A paste that ends in a line break is complete at its end marker, so the
  // Enter typed after it gives a second line of just "\n".
  for (const auto& c : cases) {
    const Fed fed = feed_all(c.bytes);
    EXPECT_EQ(fed.lines, c.lines) << c.name;
    EXPECT_EQ(fed.echo, c.echo) << c.name;
    EXPECT_EQ(fed.pending, c.pending) << c.name;
  }
}

// Covers input that stops between bytes, without the key for it. Half a key sequence is dropped
// when typed, but inside a paste the bytes \x1b[2 might have begun the end marker and are kept as
// text.
TEST(LineEditor, AnEndOfInputFromTheTerminalEndsTheLineAsTheKeyDoes) {
  struct Case {
    const char* name;
    std::string bytes;
    LineEditor::Step step;
    std::string line;
  } cases[] = {
      {"an empty line", "", LineEditor::Step::End, ""},
      {"after text", "ab", LineEditor::Step::Line, "ab"},
      {"an unfinished key is dropped", "ab\x1b[1", LineEditor::Step::Line, "ab"},
      {"an unfinished paste keeps its text", std::string(START) + "a\nb\x1b[2",
       LineEditor::Step::Line, "a\nb\x1b[2"},
  };
  for (const auto& c : cases) {
    LineEditor editor;
    for (const char b : c.bytes) editor.feed(b);
    EXPECT_EQ(editor.end_of_input(), c.step) << c.name;
    EXPECT_EQ(editor.take_line(), c.line) << c.name;
    // The editor starts afresh: typed keys are keys again.
    editor.feed('\x15');
    // The \x15 before this is the kill key. Were the editor still inside the paste, it would have
    // been kept and the line would be "\x15x".
    editor.feed('x');
    EXPECT_EQ(editor.line(), "x") << c.name;
  }
}

TEST(LineEditor, EchoOfEnteredTextShowsItAsItsEchoDid) {
  const std::string text = "one\n\tt\x1b[2J\xE6\x97\xA5\xFF\xE6\x97";
  LineEditor editor;
  for (const char b : std::string(START) + text) editor.feed(b);
  // echo_of must match what feeding the same text as a paste shows. The line break becomes \r\n,
  // the tab one space and the escape byte U+FFFD; the \xFF and the unfinished character after it
  // add a single U+FFFD between them.
  EXPECT_EQ(LineEditor::echo_of(text), editor.take_echo());
  EXPECT_EQ(LineEditor::echo_of(text), "one\r\n t\xEF\xBF\xBD[2J\xE6\x97\xA5\xEF\xBF\xBD");
}

TEST(LineEditor, UsesTheTerminalsOwnEditKeys) {
  LineEditor editor(EditKeys{.erase = '#', .kill = 0, .word_erase = 0, .end_of_input = 0});
  // The # takes back the b. A key set to 0 is off, so \x15 and \x04 are dropped like other
  // controls, and so is \x7f, which is no longer the erase key.
  for (const char b : std::string("ab#\x15\x04\x7f\n")) editor.feed(b);
  EXPECT_EQ(editor.take_line(), "a\n") << "erase is #, kill and end of input are off";
}

}  // namespace
}  // namespace ferrylo::platform
