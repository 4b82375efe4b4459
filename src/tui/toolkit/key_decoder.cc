#include "tui/toolkit/key_decoder.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "util/utf8.h"

namespace ferrylo::tui {
namespace {

constexpr char ESC = 0x1b;
// Longer CSI sequences are garbage, not keys; they are dropped without waiting for an end.
constexpr size_t MAX_CSI_LENGTH = 64;
constexpr std::string_view PASTE_START = "\x1b[200~";
constexpr std::string_view PASTE_END = "\x1b[201~";

enum class Outcome { Key, NotKey, Incomplete };

struct Decoded {
  Outcome outcome;
  size_t consumed = 0;
  KeyEvent key{};
};

Decoded key(KeyEvent k, size_t consumed) {
  return {Outcome::Key, consumed, k};
}
Decoded not_key(size_t consumed) {
  return {Outcome::NotKey, consumed, {}};
}
Decoded incomplete() {
  return {Outcome::Incomplete, 0, {}};
}

bool is_ascii_upper(char32_t c) {
  return c >= 'A' && c <= 'Z';
}

KeyEvent char_key(char32_t c, uint8_t modifiers = MOD_NONE) {
  if (is_ascii_upper(c)) modifiers |= MOD_SHIFT;
  return KeyEvent::character(c, modifiers);
}

// xterm's modifier parameter: 1 + a bit set of Shift, Alt, Control (and Meta, ignored).
uint8_t modifiers_from_param(unsigned value) {
  if (value < 2) return MOD_NONE;
  const unsigned bits = value - 1;
  uint8_t m = MOD_NONE;
  if (bits & 1) m |= MOD_SHIFT;
  if (bits & 2) m |= MOD_ALT;
  if (bits & 4) m |= MOD_CONTROL;
  return m;
}

KeyEventKind kind_from_param(unsigned value) {
  switch (value) {
    case 2:
      return KeyEventKind::Repeat;
    case 3:
      return KeyEventKind::Release;
    default:
      return KeyEventKind::Press;
  }
}

// A key named by its code point, as the kitty protocol and xterm's modifyOtherKeys send it.
std::optional<KeyEvent> key_from_codepoint(unsigned cp, uint8_t modifiers) {
  switch (cp) {
    case 13:
      return KeyEvent::key(KeyCode::Enter, modifiers);
    case 9:
      return (modifiers & MOD_SHIFT) ? KeyEvent::key(KeyCode::BackTab, modifiers)
                                     : KeyEvent::key(KeyCode::Tab, modifiers);
    case 27:
      return KeyEvent::key(KeyCode::Esc, modifiers);
    case 8:
    case 127:
      return KeyEvent::key(KeyCode::Backspace, modifiers);
    default:
      break;
  }
  // The kitty protocol's own keys (lock keys, keypad, media) live in the private use area.
  if (cp >= 57344 && cp <= 63743) return KeyEvent::key(KeyCode::Other, modifiers);
  if (cp < 0x20 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  char32_t c = cp;
  if ((modifiers & MOD_SHIFT) && c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  return KeyEvent::character(c, modifiers);
}

// Parameters of a CSI sequence: numbers separated by ';', each with ':' sub-parameters.
struct Params {
  std::vector<std::vector<unsigned>> list;

  explicit Params(std::string_view text) {
    list.emplace_back(1, 0);
    for (char c : text) {
      if (c == ';') {
        list.emplace_back(1, 0);
      } else if (c == ':') {
        list.back().push_back(0);
      } else if (c >= '0' && c <= '9') {
        unsigned& v = list.back().back();
        v = std::min(v * 10 + unsigned(c - '0'), 0xFFFFFFu);
      }
    }
  }
  unsigned get(size_t i, size_t sub = 0, unsigned fallback = 0) const {
    if (i >= list.size() || sub >= list[i].size()) return fallback;
    return list[i][sub];
  }
  uint8_t modifiers() const { return modifiers_from_param(get(1)); }
  KeyEventKind kind() const { return kind_from_param(get(1, 1)); }
};

std::optional<KeyEvent> tilde_key(unsigned n, uint8_t m) {
  switch (n) {
    case 1:
    case 7:
      return KeyEvent::key(KeyCode::Home, m);
    case 2:
      return KeyEvent::key(KeyCode::Insert, m);
    case 3:
      return KeyEvent::key(KeyCode::Delete, m);
    case 4:
    case 8:
      return KeyEvent::key(KeyCode::End, m);
    case 5:
      return KeyEvent::key(KeyCode::PageUp, m);
    case 6:
      return KeyEvent::key(KeyCode::PageDown, m);
    default:
      break;
  }
  static constexpr std::pair<unsigned, uint8_t> FUNCTION_KEYS[] = {
      {11, 1}, {12, 2}, {13, 3}, {14, 4},  {15, 5},  {17, 6},
      {18, 7}, {19, 8}, {20, 9}, {21, 10}, {23, 11}, {24, 12}};
  for (auto [code, f] : FUNCTION_KEYS)
    if (code == n) return KeyEvent::function_key(f, m);
  return std::nullopt;
}

std::optional<KeyEvent> letter_key(char final, uint8_t m) {
  switch (final) {
    case 'A':
      return KeyEvent::key(KeyCode::Up, m);
    case 'B':
      return KeyEvent::key(KeyCode::Down, m);
    case 'C':
      return KeyEvent::key(KeyCode::Right, m);
    case 'D':
      return KeyEvent::key(KeyCode::Left, m);
    case 'H':
      return KeyEvent::key(KeyCode::Home, m);
    case 'F':
      return KeyEvent::key(KeyCode::End, m);
    case 'E':
      return KeyEvent::key(KeyCode::Other, m);  // keypad 5
    case 'P':
      return KeyEvent::function_key(1, m);
    case 'Q':
      return KeyEvent::function_key(2, m);
    case 'R':
      return KeyEvent::function_key(3, m);
    case 'S':
      return KeyEvent::function_key(4, m);
    default:
      return std::nullopt;
  }
}

Decoded decode_any(std::string_view b, bool final);

// ESC [ ...: the bytes after "ESC [" are parameters, intermediates and one final byte.
Decoded decode_csi(std::string_view b, bool final) {
  if (b.size() == 2) return final ? key(char_key('[', MOD_ALT), 2) : incomplete();
  if (b[2] == 'M') {  // X10 mouse report: three raw bytes follow
    if (b.size() >= 6) return not_key(6);
    return final ? not_key(b.size()) : incomplete();
  }
  if (b[2] == '[') {  // the Linux console's F1 to F5
    if (b.size() < 4) return final ? not_key(b.size()) : incomplete();
    if (b[3] >= 'A' && b[3] <= 'E') return key(KeyEvent::function_key(uint8_t(b[3] - 'A' + 1)), 4);
    return not_key(4);
  }
  size_t j = 2;
  while (j < b.size() && b[j] >= 0x30 && b[j] <= 0x3F) ++j;
  while (j < b.size() && b[j] >= 0x20 && b[j] <= 0x2F) ++j;
  if (j == b.size()) {
    if (final || j > MAX_CSI_LENGTH) return not_key(j);
    return incomplete();
  }
  const unsigned char last = static_cast<unsigned char>(b[j]);
  if (last < 0x40 || last > 0x7E) return not_key(j);  // broken: the odd byte is read next
  const size_t consumed = j + 1;
  const std::string_view body = b.substr(2, j - 2);
  // Private sequences (SGR mouse '<', replies '?' '>' '=') and intermediates are no keys.
  if (!body.empty() && (body[0] < '0' || body[0] > ';')) return not_key(consumed);
  if (body.find_first_of(" !\"#$%&'()*+,-./") != std::string_view::npos) return not_key(consumed);
  const Params p(body);

  std::optional<KeyEvent> k;
  switch (last) {
    case '~': {
      const unsigned n = p.get(0);
      if (n == 200) {  // bracketed paste: everything up to its end marker is the text
        const size_t end = b.find(PASTE_END, consumed);
        if (end != std::string_view::npos) {
          return key(KeyEvent::paste(std::string(b.substr(consumed, end - consumed))),
                     end + PASTE_END.size());
        }
        if (!final) return incomplete();
        return key(KeyEvent::paste(std::string(b.substr(consumed))), b.size());
      }
      if (n == 27) {
        k = key_from_codepoint(p.get(2), p.modifiers());
      } else {
        k = tilde_key(n, p.modifiers());
      }
      break;
    }
    case 'u':
      k = key_from_codepoint(p.get(0), p.modifiers());
      break;
    case 'Z':
      k = KeyEvent::key(KeyCode::BackTab, p.modifiers() | MOD_SHIFT);
      break;
    default:
      k = letter_key(static_cast<char>(last), p.modifiers());
      break;
  }
  if (!k) return not_key(consumed);
  k->kind = p.kind();
  return key(*k, consumed);
}

// ESC O x: the keys of xterm's application cursor mode.
Decoded decode_ss3(std::string_view b, bool final) {
  if (b.size() == 2) return final ? key(char_key('O', MOD_ALT), 2) : incomplete();
  if (b[2] == 'M') return key(KeyEvent::key(KeyCode::Enter), 3);
  if (auto k = letter_key(b[2], MOD_NONE)) return key(*k, 3);
  return not_key(3);
}

Decoded decode_escape(std::string_view b, bool final) {
  if (b.size() == 1) return final ? key(KeyEvent::key(KeyCode::Esc), 1) : incomplete();
  switch (b[1]) {
    case '[':
      return decode_csi(b, final);
    case 'O':
      return decode_ss3(b, final);
    case ESC:
      return key(KeyEvent::key(KeyCode::Esc), 1);  // the second one is a key of its own
    default:
      break;
  }
  // Alt+key arrives as ESC and the key.
  Decoded rest = decode_any(b.substr(1), final);
  if (rest.outcome == Outcome::Incomplete) return rest;
  rest.consumed += 1;
  rest.key.modifiers |= MOD_ALT;
  return rest;
}

// Length of the UTF-8 sequence `lead` starts, 0 when it starts none.
size_t utf8_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

Decoded decode_any(std::string_view b, bool final) {
  if (b.empty()) return not_key(0);
  const auto c = static_cast<unsigned char>(b[0]);
  switch (c) {
    case ESC:
      return decode_escape(b, final);
    case '\r':
    case '\n':
      return key(KeyEvent::key(KeyCode::Enter), 1);
    case '\t':
      return key(KeyEvent::key(KeyCode::Tab), 1);
    case 0x7F:
    case 0x08:
      return key(KeyEvent::key(KeyCode::Backspace), 1);
    case 0x00:
      return key(KeyEvent::character(' ', MOD_CONTROL), 1);
    default:
      break;
  }
  if (c <= 0x1A) return key(KeyEvent::character(U'a' + (c - 1), MOD_CONTROL), 1);
  if (c <= 0x1F) return key(KeyEvent::character(U'4' + (c - 0x1C), MOD_CONTROL), 1);
  if (c < 0x80) return key(char_key(c), 1);
  const size_t len = utf8_length(c);
  if (len == 0) return not_key(1);
  if (b.size() < len) {
    // Wait for the rest only while what came so far can still become a character.
    const bool prefix_ok = std::all_of(b.begin() + 1, b.end(), [](char d) {
      return (static_cast<unsigned char>(d) & 0xC0) == 0x80;
    });
    return final || !prefix_ok ? not_key(1) : incomplete();
  }
  const std::string_view seq = b.substr(0, len);
  if (!util::is_valid_utf8(seq)) return not_key(1);
  size_t pos = 0;
  const char32_t ch = util::next_scalar(seq, pos);
  if (ch >= 0x80 && ch < 0xA0) return not_key(len);  // C1 controls are no characters
  return key(KeyEvent::character(ch), len);
}

int to_poll_ms(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<int64_t>(d.count(), 0, 60'000));
}

std::chrono::milliseconds wait_until(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds{0});
}

}  // namespace

std::optional<KeyEvent> decode_key(std::string_view& bytes) {
  const Decoded d = decode_any(bytes, true);
  bytes.remove_prefix(std::min(d.consumed, bytes.size()));
  if (d.outcome == Outcome::Key) return d.key;
  return std::nullopt;
}

Result<bool> KeyReader::fill(std::chrono::milliseconds timeout) {
  pollfd pfd{fd_, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, to_poll_ms(timeout));
  if (ready < 0) {
    if (errno == EINTR) return false;
    return util::fail_errno(errno);
  }
  if (ready == 0) return false;
  if (pfd.revents & POLLNVAL) return util::fail_errno(EBADF);
  char chunk[4096];
  const ssize_t n = ::read(fd_, chunk, sizeof chunk);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return false;
    return util::fail_errno(errno);
  }
  // End of input (the terminal hung up): nothing will ever come, which must end the loop
  // rather than let it spin.
  if (n == 0) return util::fail(StorageError::io("the terminal input was closed"));
  pending_.append(chunk, static_cast<size_t>(n));
  return true;
}

void KeyReader::consume(size_t n) {
  stalled_bytes_ -= std::min(stalled_bytes_, n);
  head_ = std::min(head_ + n, pending_.size());
  if (head_ == pending_.size()) {
    pending_.clear();
    head_ = 0;
  } else if (head_ > 4096 && head_ * 2 > pending_.size()) {
    pending_.erase(0, head_);
    head_ = 0;
  }
}

bool KeyReader::cut_start() const {
  if (stalled_bytes_ > 0) return false;  // these have waited already: they are keys now
  const std::string_view bytes = unread();
  // From "ESC [" on: ESC alone is the Esc key once the escape wait has passed.
  if (bytes.size() >= 2 && bytes.size() < PASTE_START.size() && PASTE_START.starts_with(bytes)) {
    return true;
  }
  const std::string_view rest = PASTE_START.substr(mark_keyed_);
  return mark_keyed_ > 0 && bytes.size() < rest.size() && rest.starts_with(bytes);
}

void KeyReader::open_paste(size_t text_from, bool mark_whole) {
  paste_open_ = true;
  paste_text_from_ = text_from;
  paste_mark_whole_ = mark_whole;
  paste_searched_ = text_from;
  stalled_from_.reset();
  last_byte_ = Clock::now();
  cut_since_.reset();
  mark_keyed_ = 0;
  paste_resumes_keys_ = false;
}

KeyEvent KeyReader::close_paste(size_t text_end, size_t consumed) {
  KeyEvent paste =
      KeyEvent::paste(std::string(unread().substr(paste_text_from_, text_end - paste_text_from_)));
  if (paste_resumes_keys_) paste.cut_mark = CutMark::Tail;
  paste_open_ = false;
  paste_resumes_keys_ = false;
  stalled_from_.reset();
  consume(consumed);
  return paste;
}

size_t KeyReader::user_ending(std::string_view open) const {
  if (!stalled_from_) return 0;
  const size_t after = std::max(*stalled_from_, paste_text_from_);
  if (open.size() >= after + 2 && open.ends_with("\x1b\x1b")) return 2;
  if (open.size() >= after + 1 && open.back() == '\x03') return 1;
  return 0;
}

Result<std::optional<KeyEvent>> KeyReader::continue_paste(Clock::time_point until) {
  for (;;) {
    const std::string_view open = unread();
    if (!paste_mark_whole_) {
      // The rest of a cut start mark that came after the paste opened is no text of it.
      while (paste_text_from_ < std::min(open.size(), PASTE_START.size()) &&
             open[paste_text_from_] == PASTE_START[paste_text_from_]) {
        ++paste_text_from_;
      }
      paste_mark_whole_ = paste_text_from_ == PASTE_START.size() || paste_text_from_ < open.size();
      paste_searched_ = std::max(paste_searched_, paste_text_from_);
    }
    // The marker may have come cut in two: the search goes back over a part of it.
    const size_t from = std::max(paste_text_from_, paste_searched_ > PASTE_END.size()
                                                       ? paste_searched_ - PASTE_END.size()
                                                       : size_t{0});
    if (const size_t end = open.find(PASTE_END, from); end != std::string_view::npos) {
      return close_paste(end, end + PASTE_END.size());
    }
    paste_searched_ = open.size();
    const size_t ending = user_ending(open);
    Clock::time_point deadline = until;
    if (ending > 0) deadline = std::min(deadline, last_byte_ + waits_.escape);
    if (!stalled_from_) deadline = std::min(deadline, last_byte_ + waits_.paste_stall);
    // What the kernel holds is read before the silence is judged: after the loop was busy for
    // longer than a wait, the rest of the paste is already there.
    TRY_ASSIGN(const bool more, fill(wait_until(deadline)));
    if (more) {
      last_byte_ = Clock::now();
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (ending > 0 && now >= last_byte_ + waits_.escape) {
      // Ended by the user: what came is text all the same. Ctrl+C stays to be read as the key.
      const size_t text_end = open.size() - ending;
      KeyEvent paste = close_paste(text_end, open.back() == '\x03' ? text_end : open.size());
      if (paste.text.empty()) return std::nullopt;
      return paste;
    }
    if (!stalled_from_ && now >= last_byte_ + waits_.paste_stall) stalled_from_ = open.size();
    if (now >= until) return std::nullopt;
  }
}

Result<KeyReader::CutWait> KeyReader::continue_cut_start(Clock::time_point until) {
  if (!cut_since_) cut_since_ = Clock::now();
  const Clock::time_point stalled_at = *cut_since_ + waits_.paste_stall;
  TRY_ASSIGN(const bool more, fill(wait_until(std::min(until, stalled_at))));
  if (more) {
    cut_since_.reset();
    return CutWait::More;
  }
  if (Clock::now() < stalled_at) return CutWait::Waiting;
  cut_since_.reset();
  return CutWait::Stalled;
}

Result<std::optional<KeyEvent>> KeyReader::poll(std::chrono::milliseconds timeout) {
  const Clock::time_point until = Clock::now() + timeout;
  bool waited = false;
  while (true) {
    if (paste_open_) {
      TRY_ASSIGN(std::optional<KeyEvent> paste, continue_paste(until));
      // A paste the user ended with nothing in it gives no event; a Ctrl+C after it is read now.
      if (paste || paste_open_) return paste;
      waited = true;
      continue;
    }
    if (unread().empty()) {
      if (waited) return std::nullopt;
      TRY_ASSIGN(const bool got, fill(timeout));
      waited = true;
      if (!got) return std::nullopt;
      continue;
    }
    bool resumed = false;
    if (mark_keyed_ > 0 && unread().starts_with(PASTE_START.substr(mark_keyed_))) {
      // The rest of a start mark whose first bytes went as keys: the paste says so.
      pending_.insert(head_, PASTE_START.substr(0, mark_keyed_));
      stalled_bytes_ = 0;
      resumed = true;
    }
    if (unread().starts_with(PASTE_START)) {
      open_paste(PASTE_START.size(), true);
      paste_resumes_keys_ = resumed;
      continue;
    }
    bool stalled = false;
    if (cut_start()) {
      TRY_ASSIGN(const CutWait wait, continue_cut_start(until));
      if (wait == CutWait::Waiting) return std::nullopt;  // this poll's time is over
      if (wait == CutWait::More) continue;
      // What came is what it is alone: ESC [ is Alt+[, and bytes after an Esc key are keys. No
      // key is sent as ESC [ 2 and longer: their paste has begun, and has stalled. The rest of
      // the mark, when it comes, is left out of the text.
      stalled = true;
      if (unread().size() > 2 && unread().starts_with(ESC)) {
        open_paste(unread().size(), false);
        stalled_from_ = unread().size();
        continue;
      }
      stalled_bytes_ = unread().size();
    }
    Decoded d = decode_any(unread(), stalled);
    if (d.outcome == Outcome::Incomplete) {
      TRY_ASSIGN(const bool more, fill(waits_.escape));
      if (more) continue;
      d = decode_any(unread(), true);
    }
    const size_t consumed = std::max<size_t>(d.consumed, 1);
    // A key made of the first bytes of a start mark (Esc, Alt+[) may be half a mark that a slow
    // link cut: the rest, whenever it comes as the next bytes, still opens the paste.
    const std::string_view taken = unread().substr(0, consumed);
    const auto goes_on = [&](size_t keyed) {
      const std::string_view rest = PASTE_START.substr(keyed);
      return d.outcome == Outcome::Key && taken.size() < rest.size() && rest.starts_with(taken);
    };
    if (mark_keyed_ > 0 && goes_on(mark_keyed_)) {
      mark_keyed_ += taken.size();
    } else {
      mark_keyed_ = goes_on(0) ? taken.size() : 0;
    }
    consume(consumed);
    if (d.outcome == Outcome::Key) {
      if (mark_keyed_ > 0) d.key.cut_mark = CutMark::Head;
      return d.key;
    }
    // Not a key: decode what else came with it, but wait no longer.
    waited = true;
  }
}

namespace {

KeyReader& stdin_reader() {
  static KeyReader reader(STDIN_FILENO);
  return reader;
}

}  // namespace

Result<std::optional<KeyEvent>> poll_key(std::chrono::milliseconds timeout) {
  return stdin_reader().poll(timeout);
}

KeyReader& terminal_key_reader() {
  return stdin_reader();
}

}  // namespace ferrylo::tui
