/*
 * Builds an edited line and its echo from terminal bytes, one byte at a time. A byte goes first to
 * an unfinished escape sequence, then to a paste in progress, and otherwise to the handling of
 * typed keys. Text joins line_ at once, but its echo waits in pending_ until the character is
 * complete, so pending_ is always the tail of line_. After Step::Line the caller takes the line
 * before feeding more, or the next bytes are appended to the finished one.
 */
#include "platform/line_editor.h"

#include <utf8proc.h>

#include <algorithm>
#include <utility>

#include "util/utf8.h"

namespace ferrylo::platform {
namespace {

constexpr char ESC = '\x1b';
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
constexpr std::string_view PASTE_START = "\x1b[200~";
constexpr std::string_view PASTE_END = "\x1b[201~";
// Longer than any key's sequence; a run past it is noise, not a key.
constexpr size_t MAX_SEQUENCE = 32;

bool is_key(char byte, char key) {
  return key != 0 && byte == key;
}

// Zero stands for a byte that cannot start a multi-byte character: ASCII, continuation bytes,
// 0xC0, 0xC1 and 0xF5 up. add_text echoes such a byte without waiting for more.
size_t utf8_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Columns the echo of one character took: what echo_pending wrote for it.
size_t echoed_width(std::string_view character) {
  if (character.size() == 1) return 1;
  if (!util::is_valid_utf8(character)) return 1;
  size_t pos = 0;
  const char32_t c = util::next_scalar(character, pos);
  if (util::is_terminal_control(c)) return 1;
  // A combining mark gives 0 and a wide CJK character 2, so erase_last steps back over just the
  // columns used.
  return static_cast<size_t>(
      std::clamp(utf8proc_charwidth(static_cast<utf8proc_int32_t>(c)), 0, 2));
}

}  // namespace

LineEditor::Step LineEditor::feed(char byte) {
  if (!sequence_.empty()) return sequence_byte(byte);
  if (byte == ESC) {
    sequence_ = byte;
    return Step::More;
  }
  if (paste_) {
    add_text(byte);
    return Step::More;
  }
  return typed(byte);
}

LineEditor::Step LineEditor::end_of_input() {
  if (paste_) {
    // Inside a paste the unfinished sequence is text, so ESC [ 2 keeps its three bytes; outside
    // one it is dropped.
    for (const char c : sequence_) add_text(c);
  }
  sequence_.clear();
  paste_ = false;
  echo_pending();
  return line_.empty() ? Step::End : Step::Line;
}

LineEditor::Step LineEditor::typed(char byte) {
  if (byte == '\n' || byte == '\r') {
    echo_pending();
    line_ += '\n';
    echo_ += "\r\n";
    return Step::Line;
  }
  if (is_key(byte, keys_.end_of_input)) return line_.empty() ? Step::End : Step::Line;
  if (is_key(byte, keys_.erase) || byte == '\b') {
    erase_last();
  } else if (is_key(byte, keys_.kill)) {
    while (!line_.empty() && line_.back() != '\n') erase_last();
  } else if (is_key(byte, keys_.word_erase)) {
    while (line_ends_in_space()) erase_last();
    while (!line_.empty() && line_.back() != '\n' && !line_ends_in_space()) erase_last();
  } else if (byte == '\t' || static_cast<unsigned char>(byte) >= 0x20) {
    if (byte != '\x7f') add_text(byte);
  }
  return Step::More;
}

LineEditor::Step LineEditor::sequence_byte(char byte) {
  sequence_ += byte;
  const auto b = static_cast<unsigned char>(byte);
  if (sequence_.size() == 2) {
    if (byte == '[' || byte == 'O') return Step::More;
    // ESC and a key is Alt with that key: the key alone, or both kept inside a paste.
    sequence_.clear();
    if (paste_) {
      add_text(ESC);
      add_text(byte);
      return Step::More;
    }
    // With sequence_ empty this recurses one level at most: ESC ESC starts a new sequence, ESC x
    // types x.
    return feed(byte);
  }
  const bool csi = sequence_[1] == '[';
  // ESC O ends with its third byte, ESC [ with the first later byte in 0x40 to 0x7E: ESC [200~ is
  // complete at the tilde.
  if (!csi || (b >= 0x40 && b <= 0x7E)) return sequence_done();
  if (b < 0x20 || b > 0x7E || sequence_.size() > MAX_SEQUENCE) {
    // Not a sequence after all: inside a paste every byte is text.
    std::string broken = std::exchange(sequence_, {});
    if (paste_) {
      for (const char c : broken) add_text(c);
      return Step::More;
    }
    // The byte that broke the sequence still counts: Enter after ESC [ 1 completes the line.
    return feed(byte);
  }
  return Step::More;
}

LineEditor::Step LineEditor::sequence_done() {
  const std::string sequence = std::exchange(sequence_, {});
  if (sequence == PASTE_START) {
    paste_ = true;
    return Step::More;
  }
  if (sequence == PASTE_END) {
    paste_ = false;
    echo_pending();
    return !line_.empty() && line_.back() == '\n' ? Step::Line : Step::More;
  }
  if (paste_) {
    for (const char c : sequence) add_text(c);
  }
  return Step::More;
}

void LineEditor::add_text(char byte) {
  line_ += byte;
  const auto b = static_cast<unsigned char>(byte);
  if (is_continuation(byte) && !pending_.empty()) {
    pending_ += byte;
    // The lead byte sets the length: E2 82 AC is echoed at its third byte.
    if (pending_.size() == utf8_length(static_cast<unsigned char>(pending_[0]))) echo_pending();
    return;
  }
  // Whatever is still pending here was cut short by this byte and shows as one replacement
  // character.
  echo_pending();
  pending_ = byte;
  if (b >= 0x80 && utf8_length(b) != 0) return;
  echo_pending();
}

void LineEditor::echo_pending() {
  if (pending_.empty()) return;
  const std::string character = std::exchange(pending_, {});
  if (character == "\n") {
    echo_ += "\r\n";
    return;
  }
  if (character == "\t") {
    // One column, so that erasing it needs no knowledge of tab stops.
    echo_ += ' ';
    return;
  }
  size_t pos = 0;
  if (!util::is_valid_utf8(character) ||
      util::is_terminal_control(util::next_scalar(character, pos))) {
    echo_ += REPLACEMENT;
    return;
  }
  echo_ += character;
}

void LineEditor::erase_last() {
  // Stops at a pasted line break, since a backspace cannot take the cursor to the row above.
  if (line_.empty() || line_.back() == '\n') return;
  if (!pending_.empty()) {
    // Nothing of an unfinished character was echoed.
    line_.resize(line_.size() - pending_.size());
    pending_.clear();
    return;
  }
  size_t start = line_.size() - 1;
  while (start > 0 && line_.size() - start < 4 && is_continuation(line_[start])) --start;
  std::string_view last = std::string_view(line_).substr(start);
  // After "a" and a stray A9 the walk back yields both bytes, which are not valid together, so
  // only A9 goes, with the one column its replacement took.
  if (!util::is_valid_utf8(last)) last = last.substr(last.size() - 1);
  for (size_t i = echoed_width(last); i > 0; --i) echo_ += "\b \b";
  line_.resize(line_.size() - last.size());
}

bool LineEditor::line_ends_in_space() const {
  return !line_.empty() && (line_.back() == ' ' || line_.back() == '\t');
}

std::string LineEditor::take_line() {
  // pending_ must not outlast the line it is the tail of: a later erase would subtract its size
  // from a line without those bytes.
  echo_pending();
  return std::exchange(line_, {});
}

std::string LineEditor::take_echo() {
  return std::exchange(echo_, {});
}

std::string LineEditor::echo_of(std::string_view text) {
  LineEditor editor;
  // Bypasses feed, so keys and escape sequences in the text are shown, not acted on.
  for (const char byte : text) editor.add_text(byte);
  // A character not complete yet is not shown, as while it was typed.
  return editor.take_echo();
}

}  // namespace ferrylo::platform
