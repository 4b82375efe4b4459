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
// A paste's start mark that a slow link cut after its first bytes, which then went as keys.
enum class CutMark : uint8_t {
  None,
  Head,  // a key made of the first bytes of a start mark (Esc, Alt+[): its rest may follow
  Tail,  // a paste whose start mark began with the Head keys right before it
};

struct KeyEvent {
  KeyCode code = KeyCode::Other;
  char32_t ch = 0;       // the character as typed, for KeyCode::Char (Shift+g is 'G')
  uint8_t function = 0;  // for KeyCode::F
  uint8_t modifiers = MOD_NONE;
  KeyEventKind kind = KeyEventKind::Press;
  std::string text;  // for KeyCode::Paste
  CutMark cut_mark = CutMark::None;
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
// How long a cut sequence or an open bracketed paste may go without a byte before it counts as
// stalled. A stalled sequence is what its bytes can be alone (ESC [ is Alt+[). A paste stays open
// however long it stalls (its bytes are never keys), but a stalled one may be ended by the
// user: Esc twice ends it as text, Ctrl+C ends it and quits, each typed after the stall.
inline constexpr std::chrono::milliseconds PASTE_STALL{2000};

// Waits up to `timeout` for input on standard input and decodes one key; none when nothing
// arrived or what arrived was not a key (mouse, focus). Errors are I/O errors, the end of
// the input among them. An escape sequence cut by the time-out gets ESCAPE_WAIT more, and one
// begun further (ESC [ and on) up to PASTE_STALL; an open paste waits for its rest over as many
// polls as that takes.
Result<std::optional<KeyEvent>> poll_key(std::chrono::milliseconds timeout);

// Decodes the bytes of one key press as a terminal in raw mode sends them (for tests and for
// `poll_key`): consumes what it reads from the front of `bytes`. The bytes are taken as all
// there is, so a lone ESC is the Esc key. A bracketed paste gives one KeyCode::Paste event with
// the pasted bytes. Sequences that are not keys (mouse reports, focus changes, unknown CSI
// sequences) are consumed whole and give none.
std::optional<KeyEvent> decode_key(std::string_view& bytes);

struct KeyWaits {
  std::chrono::milliseconds escape = ESCAPE_WAIT;
  std::chrono::milliseconds paste_stall = PASTE_STALL;
};

// The reader behind `poll_key`, over any descriptor: keeps the bytes of keys read ahead.
//
// The rest of a key's bytes is waited for a bounded time: ESCAPE_WAIT after a lone ESC, and
// PASTE_STALL once a sequence has begun (ESC [ and on); then what came is the key it can be
// alone: ESC is Esc, ESC [ is Alt+[. No key is sent as ESC [ 2 and longer alone, so those begin
// a paste, stalled. A key made so of a start mark's first bytes is marked CutMark::Head: when the
// next bytes are the rest of that mark, however late, they open the paste, marked
// CutMark::Tail, and none of its bytes is a key. A bracketed paste is text from its start mark to
// its end mark, however long it takes. A terminal that never sends the end mark would swallow
// everything typed after it, so once a paste has stalled, Esc twice or Ctrl+C typed last
// (nothing following for the escape wait) ends it.
class KeyReader {
 public:
  explicit KeyReader(int fd, KeyWaits waits = {}) : fd_(fd), waits_(waits) {}
  Result<std::optional<KeyEvent>> poll(std::chrono::milliseconds timeout);
  // Whether a bracketed paste has begun and not ended yet.
  bool paste_open() const { return paste_open_; }
  // Whether it has gone PASTE_STALL without a byte since it began: the terminal may never end
  // it, and the user may.
  bool paste_stalled() const { return paste_open_ && stalled_from_.has_value(); }

 private:
  using Clock = std::chrono::steady_clock;
  // The open paste's event when its end marker has come or the user ended it; none while it
  // waits. Looks for the marker only in bytes not searched before.
  Result<std::optional<KeyEvent>> continue_paste(Clock::time_point until);
  // Waits for the rest of a cut start mark: more bytes came, this poll's time is over, or the
  // bytes have stalled.
  enum class CutWait { More, Waiting, Stalled };
  Result<CutWait> continue_cut_start(Clock::time_point until);
  void open_paste(size_t text_from, bool mark_whole);
  KeyEvent close_paste(size_t text_end, size_t consumed);
  // Reads what is there after waiting up to `timeout`; false when nothing came.
  Result<bool> fill(std::chrono::milliseconds timeout);
  // Bytes read but not decoded yet start at `head_`, so taking one key costs no copy of the rest.
  std::string_view unread() const { return std::string_view(pending_).substr(head_); }
  void consume(size_t n);
  // Whether the bytes read are a paste start mark cut short.
  bool cut_start() const;
  // The bytes of Esc twice or Ctrl+C at the end of the open paste, typed after it stalled; 0
  // when it does not end so.
  size_t user_ending(std::string_view open) const;
  int fd_;
  KeyWaits waits_;
  std::string pending_;
  size_t head_ = 0;
  // The open paste: its bytes stay unread until it ends; offsets are into unread().
  bool paste_open_ = false;
  size_t paste_text_from_ = 0;          // where its text starts: after its start mark
  bool paste_mark_whole_ = true;        // false while the rest of a cut start mark may still come
  size_t paste_searched_ = 0;           // bytes already searched for its end
  std::optional<size_t> stalled_from_;  // the bytes that came after it stalled
  Clock::time_point last_byte_{};       // when the open paste or the cut start mark last grew
  std::optional<Clock::time_point> cut_since_;  // since when the bytes are a cut start mark
  // How many first bytes of a start mark the last keys were (CutMark::Head), 0 for none.
  size_t mark_keyed_ = 0;
  size_t stalled_bytes_ = 0;  // the first unread bytes, which have stalled once and wait no more
  bool paste_resumes_keys_ = false;  // the open paste's start mark began with such keys
};

// The reader of standard input, which `poll_key` reads.
KeyReader& terminal_key_reader();

}  // namespace ferrylo::tui
