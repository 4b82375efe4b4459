#pragma once

#include <string>
#include <string_view>

namespace ferrylo::platform {

// The keys of the terminal's own line editing (its erase, kill, word-erase and end-of-input
// characters), so a prompt edits as the user's terminal settings say. 0 turns a key off.
struct EditKeys {
  char erase = '\x7f';
  char kill = '\x15';
  char word_erase = '\x17';
  char end_of_input = '\x04';
};

// Turns the bytes a terminal sends in non-canonical mode into entered lines, with the echo they
// need. Typed keys edit the line as canonical mode would; a bracketed paste (between ESC [200~
// and ESC [201~) is taken whole, line breaks, blank lines and control characters included. Other
// escape sequences (arrow and function keys) are dropped.
class LineEditor {
 public:
  enum class Step {
    More,  // the line goes on
    Line,  // a line is complete: take_line()
    End,   // end of input with nothing entered on this line
  };

  explicit LineEditor(EditKeys keys = {}) : keys_(keys) {}

  Step feed(char byte);
  // The terminal's own line editing reported an end of input: as the end-of-input key, End on an
  // empty line, else the line so far. An unfinished escape sequence goes with it.
  Step end_of_input();

  // The line so far, not taken.
  const std::string& line() const { return line_; }

  // The line so far, and after Step::Line the completed one: up to and with the line break of
  // Enter or of a paste that ended with one; without one when end of input came after some text.
  std::string take_line();
  // What to write to the terminal for the bytes fed so far. Control characters never reach it.
  std::string take_echo();
  // What the echo of `text` fed as a paste shows: how a prompt draws entered text again.
  static std::string echo_of(std::string_view text);

 private:
  Step typed(char byte);
  Step sequence_byte(char byte);
  Step sequence_done();
  void add_text(char byte);
  void echo_pending();
  void erase_last();
  bool line_ends_in_space() const;

  EditKeys keys_;
  std::string line_;
  std::string echo_;
  bool paste_ = false;
  // An escape sequence not finished yet, ESC included.
  std::string sequence_;
  // The bytes of a character not complete yet: echoed once it is.
  std::string pending_;
};

}  // namespace ferrylo::platform
