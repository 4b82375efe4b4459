#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

// Key events from a terminal in raw mode.
namespace ferrylo::tui {

enum class KeyCode {
  Char,
  Enter,
  Esc,
  Backspace,
  Tab,
  BackTab,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Delete,
  Insert,
  F,
  Paste,  // a bracketed paste: the pasted bytes in `text`
  Other
};
enum KeyModifier : uint8_t { MOD_NONE = 0, MOD_SHIFT = 1, MOD_CONTROL = 2, MOD_ALT = 4 };
enum class KeyEventKind { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code = KeyCode::Other;
  char32_t ch = 0;       // the character as typed, for KeyCode::Char (Shift+g is 'G')
  uint8_t function = 0;  // for KeyCode::F
  uint8_t modifiers = MOD_NONE;
  KeyEventKind kind = KeyEventKind::Press;
  std::string text;  // for KeyCode::Paste
  bool operator==(const KeyEvent&) const = default;

  static KeyEvent key(KeyCode code, uint8_t modifiers = MOD_NONE) {
    return KeyEvent{code, 0, 0, modifiers, KeyEventKind::Press, {}};
  }
  static KeyEvent character(char32_t ch, uint8_t modifiers = MOD_NONE) {
    return KeyEvent{KeyCode::Char, ch, 0, modifiers, KeyEventKind::Press, {}};
  }
  static KeyEvent paste(std::string text) {
    return KeyEvent{KeyCode::Paste, 0, 0, MOD_NONE, KeyEventKind::Press, std::move(text)};
  }
  static KeyEvent function_key(uint8_t n, uint8_t modifiers = MOD_NONE) {
    return KeyEvent{KeyCode::F, 0, n, modifiers, KeyEventKind::Press, {}};
  }
};

// How long the rest of an escape sequence may take to arrive before a lone ESC counts as the
// Esc key.
inline constexpr std::chrono::milliseconds ESCAPE_WAIT{40};
// How long an open bracketed paste may go without a byte before it ends as text without its end
// marker. A slow link pauses for far less; a terminal that never sends the marker costs this.
inline constexpr std::chrono::milliseconds PASTE_WAIT{5000};

// Waits up to `timeout` for input on standard input and decodes one key; none when nothing
// arrived or what arrived was not a key (mouse, focus). Errors are I/O errors, the end of
// the input among them. An escape sequence cut by the time-out gets ESCAPE_WAIT more; a cut
// paste start marker, and an open paste, wait for their rest up to PASTE_WAIT of silence,
// over as many polls as that takes.
Result<std::optional<KeyEvent>> poll_key(std::chrono::milliseconds timeout);

// Decodes the bytes of one key press as a terminal in raw mode sends them (for tests and for
// `poll_key`): consumes what it reads from the front of `bytes`. The bytes are taken as all
// there is, so a lone ESC is the Esc key. A bracketed paste gives one KeyCode::Paste event with
// the pasted bytes. Sequences that are not keys (mouse reports, focus changes, unknown CSI
// sequences) are consumed whole and give none.
std::optional<KeyEvent> decode_key(std::string_view& bytes);

// The reader behind `poll_key`, over any descriptor: keeps the bytes of keys read ahead.
class KeyReader {
 public:
  explicit KeyReader(int fd, std::chrono::milliseconds paste_wait = PASTE_WAIT)
      : fd_(fd), paste_wait_(paste_wait) {}
  Result<std::optional<KeyEvent>> poll(std::chrono::milliseconds timeout);
  // Whether a bracketed paste has begun and not ended yet.
  bool paste_open() const;

 private:
  using Clock = std::chrono::steady_clock;
  // The open paste's event when its end marker has come or its wait is over; none while it
  // waits. Looks for the marker only in bytes not searched before.
  Result<std::optional<KeyEvent>> continue_paste(std::chrono::milliseconds timeout);
  // Reads what is there after waiting up to `timeout`; false when nothing came.
  Result<bool> fill(std::chrono::milliseconds timeout);
  // Bytes read but not decoded yet start at `head_`, so taking one key costs no copy of the rest.
  std::string_view unread() const { return std::string_view(pending_).substr(head_); }
  void consume(size_t n);
  int fd_;
  std::chrono::milliseconds paste_wait_;
  std::string pending_;
  size_t head_ = 0;
  size_t paste_searched_ = 0;            // bytes of the open paste already searched for its end
  Clock::time_point paste_last_byte_{};  // when the open paste last grew
  // Since when the pending bytes have been a cut paste start marker.
  std::optional<Clock::time_point> cut_since_;
};

}  // namespace ferrylo::tui
