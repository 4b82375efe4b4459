#include "util/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>

#include "util/utf8.h"

namespace ferrylo::util::json {

constexpr std::string_view OUT_OF_MEMORY = "out of memory while parsing JSON";
constexpr std::string_view CANCELLED = "parsing JSON was cancelled";

// Work between two consultations of a cancel check, in bytes of text read; a step of a walk
// counts STEP_WORK besides its bytes, so a walk of short values that each cost a reader more
// than their bytes (a record that does not read, say) is consulted about as often.
constexpr uint64_t CANCEL_STEP = 1u << 20;
constexpr uint64_t STEP_WORK = 256;
// Bytes of a string or a number looked at one by one before its end is looked up or searched
// for.
constexpr size_t SHORT_SCAN_BYTES = 32;
// A place whose line is known, kept this many bytes apart, so that the line of an earlier place
// is counted from the last such place before it rather than from the start.
constexpr size_t LINE_CHECKPOINT_BYTES = 1u << 20;

// A checked text and what the parse recorded of it. Not for two threads at once: positions are
// memoized, and the work done is counted for the cancel check.
struct Document : std::enable_shared_from_this<Document> {
  static constexpr uint32_t NONE = 0xFFFF'FFFFu;

  // Where each value of LONG_VALUE_BYTES or more ends, by where it starts: open addressing over
  // twice as many slots as values, each slot (start + 1) << 32 | end, 0 when free. A value of
  // that length takes that many bytes of text, so the table is a fraction of the text.
  class LongValues {
   public:
    void add(uint32_t start, uint32_t end) {
      slots_.push_back(static_cast<uint64_t>(start + 1) << 32 | end);
    }
    // Turns the values added into the table.
    void seal() {
      if (slots_.empty()) return;
      std::vector<uint64_t> added = std::move(slots_);
      bits_ = 1;
      while ((size_t{1} << bits_) < 2 * added.size()) ++bits_;
      slots_.assign(size_t{1} << bits_, 0);
      for (const uint64_t entry : added) {
        size_t at = slot_of(static_cast<uint32_t>(entry >> 32) - 1);
        while (slots_[at] != 0) at = (at + 1) & (slots_.size() - 1);
        slots_[at] = entry;
      }
    }
    uint32_t end_of(uint32_t start) const {
      if (slots_.empty()) return NONE;
      const uint64_t key = start + 1;
      for (size_t at = slot_of(start);; at = (at + 1) & (slots_.size() - 1)) {
        const uint64_t entry = slots_[at];
        if (entry == 0) return NONE;
        if (entry >> 32 == key) return static_cast<uint32_t>(entry);
      }
    }

   private:
    size_t slot_of(uint32_t start) const {
      return static_cast<uint32_t>(start * 0x9E37'79B1u) >> (32 - bits_);
    }
    std::vector<uint64_t> slots_;
    unsigned bits_ = 1;
  };

  std::string text;
  LongValues long_values;
  CancelCheck cancel;

  // Counts `bytes` of work done, and consults the cancel check once a step of it is done.
  void account(uint64_t bytes) const {
    if (!cancel) return;
    work_ += bytes;
    if (work_ < next_poll_ && !cancelled_) return;
    next_poll_ = work_ + CANCEL_STEP;
    if (cancelled_ || cancel()) {
      cancelled_ = true;
      throw Cancelled();
    }
  }

  // Lines are counted on from the last position asked for when that lies before, else from the
  // last checkpoint before: readers that name one bad value after another, in document order,
  // cost one pass over the text in all, and one that goes back costs at most a checkpoint's
  // distance.
  Position position(size_t offset) const {
    if (offset < memo_.offset) {
      const auto after =
          std::upper_bound(checkpoints_.begin(), checkpoints_.end(), offset,
                           [](size_t at, const LinePlace& place) { return at < place.offset; });
      memo_ = after == checkpoints_.begin() ? LinePlace{} : *std::prev(after);
    }
    const char* const base = text.data();
    while (memo_.offset < offset) {
      const size_t checkpoint = (memo_.offset / LINE_CHECKPOINT_BYTES + 1) * LINE_CHECKPOINT_BYTES;
      const size_t until = std::min(offset, checkpoint);
      const char* at = base + memo_.offset;
      const char* const stop = base + until;
      while (at < stop) {
        const void* newline = std::memchr(at, '\n', static_cast<size_t>(stop - at));
        if (newline == nullptr) break;
        at = static_cast<const char*>(newline) + 1;
        ++memo_.line;
        memo_.line_start = static_cast<size_t>(at - base);
      }
      memo_.offset = until;
      if (until == checkpoint && (checkpoints_.empty() || checkpoints_.back().offset < until)) {
        checkpoints_.push_back(memo_);
      }
    }
    return {memo_.line, static_cast<uint32_t>(offset - memo_.line_start + 1)};
  }

  Node node(uint32_t offset) const { return Node(shared_from_this(), offset); }

  // Steps over checked text: each gives the offset just after what starts at `at`.
  uint32_t skip_ws(uint32_t at) const {
    while (at < text.size()) {
      const char c = text[at];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
      ++at;
    }
    return at;
  }

  // Most strings are short: their first bytes are stepped through before anything is looked up
  // or searched for.
  uint32_t string_end(uint32_t at) const {
    const char* const base = text.data();
    const char* p = base + at + 1;
    for (const char* const near = p + std::min<size_t>(SHORT_SCAN_BYTES, text.size() - at - 1);
         p < near;) {
      if (*p == '"') return static_cast<uint32_t>(p + 1 - base);
      p += *p == '\\' ? 2 : 1;
    }
    const uint32_t end = long_values.end_of(at);
    return end != NONE ? end : scan_string_end(at);
  }

  // The next quote not escaped: one that an even run of backslashes (or none) stands before.
  // Each byte is looked at once, whatever the escapes.
  uint32_t scan_string_end(uint32_t at) const {
    const char* const base = text.data();
    const char* const stop = base + text.size();
    const char* p = base + at + 1;
    for (;;) {
      const char* quote = static_cast<const char*>(std::memchr(p, '"', stop - p));
      const char* run = quote;
      while (run > p && run[-1] == '\\') --run;
      if ((quote - run) % 2 == 0) return static_cast<uint32_t>(quote + 1 - base);
      p = quote + 1;
    }
  }

  uint32_t value_end(uint32_t at) const {
    switch (text[at]) {
      case '"':
        return string_end(at);
      case 'n':
      case 't':
        return at + 4;
      case 'f':
        return at + 5;
      case '[':
      case '{': {
        if (const uint32_t end = walked_end(at); end != NONE) return end;
        if (const uint32_t end = long_values.end_of(at); end != NONE) return end;
        // Shorter than LONG_VALUE_BYTES, and so is every string inside.
        uint32_t depth = 0;
        for (;;) {
          const char c = text[at];
          if (c == '"') {
            at = scan_string_end(at);
            continue;
          }
          ++at;
          if (c == '[' || c == '{') {
            ++depth;
          } else if ((c == ']' || c == '}') && --depth == 0) {
            return at;
          }
        }
      }
      default: {
        // A number's first bytes are stepped through before its end is looked up.
        const auto number_end = [&](uint32_t from, size_t most) {
          const uint32_t stop = static_cast<uint32_t>(std::min(text.size(), from + most));
          while (from < stop) {
            const char c = text[from];
            if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' ||
                  c == 'E')) {
              break;
            }
            ++from;
          }
          return from;
        };
        const uint32_t near = number_end(at, SHORT_SCAN_BYTES);
        if (near - at < SHORT_SCAN_BYTES) return near;
        if (const uint32_t end = long_values.end_of(at); end != NONE) return end;
        return number_end(near, text.size());
      }
    }
  }

  // The first element of the container at `at` (the first key of an object), or none.
  uint32_t first_inside(uint32_t at) const {
    const uint32_t first = skip_ws(at + 1);
    return text[first] == ']' || text[first] == '}' ? NONE : first;
  }

  // The element (or key) after the value ending at `end`, or none.
  uint32_t next_after(uint32_t end) const {
    const uint32_t at = skip_ws(end);
    return text[at] == ',' ? skip_ws(at + 1) : NONE;
  }

  // The same for a walk of the container at `container`, which, when it ends there, keeps where
  // the container ends: the walk of the container around it, stepping over this one next (or
  // counting its values after the walk), then does not look through it again.
  uint32_t next_in(uint32_t container, uint32_t end) const {
    const uint32_t at = skip_ws(end);
    if (text[at] == ',') return skip_ws(at + 1);
    if (walked_.empty()) walked_.resize(WALKED_SLOTS);
    walked_[slot_of_walked(container)] = {container, at + 1};
    return NONE;
  }

  uint32_t walked_end(uint32_t container) const {
    if (walked_.empty()) return NONE;
    const Walked& w = walked_[slot_of_walked(container)];
    return w.start == container ? w.end : NONE;
  }

  // The value of the member whose key is at `key`.
  uint32_t member_value(uint32_t key) const { return skip_ws(skip_ws(string_end(key)) + 1); }

  std::string_view token(uint32_t at) const {
    return std::string_view(text).substr(at, value_end(at) - at);
  }

 private:
  struct LinePlace {
    size_t offset = 0;
    uint32_t line = 1;
    size_t line_start = 0;
  };
  mutable LinePlace memo_;
  mutable std::vector<LinePlace> checkpoints_;
  mutable uint64_t work_ = 0;
  mutable uint64_t next_poll_ = CANCEL_STEP;
  mutable bool cancelled_ = false;
  // Where containers whose walk ended lately end, by where they start: those of the walks below
  // the one going on, most of the time.
  static constexpr unsigned WALKED_BITS = 10;
  static constexpr size_t WALKED_SLOTS = size_t{1} << WALKED_BITS;
  struct Walked {
    uint32_t start = NONE;
    uint32_t end = 0;
  };
  static size_t slot_of_walked(uint32_t start) {
    return static_cast<uint32_t>(start * 0x9E37'79B1u) >> (32 - WALKED_BITS);
  }
  mutable std::vector<Walked> walked_;
};

namespace {

// Decodes the content of a string token that the parser accepted, quotes included. The work is
// counted in `doc`'s when given, so a long text's decoding can be cancelled.
std::string decode_string(std::string_view token, const Document* doc = nullptr) {
  const std::string_view s = token.substr(1, token.size() - 2);
  std::string out;
  out.reserve(s.size());
  const auto hex4 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const char c = s[k];
      v <<= 4;
      v |= static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  };
  size_t i = 0;
  size_t counted = 0;
  while (i < s.size()) {
    if (doc != nullptr && i - counted >= CANCEL_STEP) {
      doc->account(i - counted);
      counted = i;
    }
    const size_t slash = s.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, slash - i));
    const char e = s[slash + 1];
    i = slash + 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp = hex4(i);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const uint32_t lo = hex4(i + 2);
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:  // '"', '\\' and '/'
        out += e;
    }
  }
  if (doc != nullptr) doc->account(s.size() - counted);
  return out;
}

// Whether the content of a string token that the parser accepted is `s`, decoding it only
// when it could be: an escape stands for at least one byte and takes at most six.
bool string_token_equals(std::string_view token, std::string_view s) {
  const std::string_view content = token.substr(1, token.size() - 2);
  // Content as long as `s` is `s` only as written; longer content only through its escapes.
  if (content.size() == s.size()) return content == s && s.find('\\') == std::string_view::npos;
  if (content.size() < s.size() || content.size() > 6 * s.size()) return false;
  if (content.find('\\') == std::string_view::npos) return false;
  return decode_string(token) == s;
}

// The bytes of a string that stand for themselves: not a quote, a backslash, a control
// character or part of a multibyte character.
constexpr auto PLAIN_STRING_BYTE = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// Checks the text and records in the document where its long values end.
class Parser {
 public:
  explicit Parser(Document& doc) : doc_(doc), s_(doc.text) {}

  Status document() {
    if (s_.size() > MAX_TEXT_BYTES) return fail(error_at({1, 1}, "document too large"));
    skip_ws();
    TRY_STATUS(value());
    skip_ws();
    if (pos_ < s_.size()) return fail(here("trailing characters"));
    doc_.long_values.seal();
    return {};
  }

 private:
  StorageError here(std::string_view msg) const { return error_at(doc_.position(pos_), msg); }

  // Consults the cancel check once a step of text has been read since the last time.
  Status poll() {
    next_poll_ = pos_ + CANCEL_STEP;
    if (doc_.cancel && doc_.cancel()) return fail(StorageError::json(std::string(CANCELLED)));
    return {};
  }

  void note_if_long(size_t begin) {
    if (pos_ - begin >= LONG_VALUE_BYTES) {
      doc_.long_values.add(static_cast<uint32_t>(begin), static_cast<uint32_t>(pos_));
    }
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A value and everything inside it, one container level after another on an explicit stack,
  // so a text at the depth limit costs no more per byte than a flat one.
  Status value() {
    struct Open {
      size_t begin;
      bool object;
    };
    Open open[MAX_DEPTH];
    int depth = 0;
    for (;;) {
      // A value starts here.
      if (pos_ >= s_.size()) return fail(here("EOF while parsing a value"));
      if (pos_ >= next_poll_) TRY_STATUS(poll());
      const char c = s_[pos_];
      bool scalar = true;
      switch (c) {
        case 'n':
          if (!literal("null")) return fail(here("expected value"));
          break;
        case 't':
        case 'f':
          if (!literal(c == 't' ? "true" : "false")) return fail(here("expected value"));
          break;
        case '"':
          TRY_STATUS(string());
          break;
        case '[':
        case '{': {
          if (depth == MAX_DEPTH) return fail(here("recursion limit exceeded"));
          const bool object = c == '{';
          open[depth++] = {pos_++, object};
          skip_ws();
          if (pos_ < s_.size() && s_[pos_] == (object ? '}' : ']')) {
            ++pos_;
            note_if_long(open[--depth].begin);
          } else if (object) {
            TRY_STATUS(key());
            scalar = false;
          } else {
            skip_ws();
            scalar = false;
          }
          break;
        }
        default:
          if (c != '-' && (c < '0' || c > '9')) return fail(here("expected value"));
          TRY_STATUS(number());
      }
      if (!scalar) continue;  // the first value of a container comes next
      // After a value: close what it ends, until a container goes on with its next value.
      for (;;) {
        if (depth == 0) return {};
        skip_ws();
        const Open& inner = open[depth - 1];
        if (pos_ >= s_.size()) {
          return fail(
              here(inner.object ? "EOF while parsing an object" : "EOF while parsing a list"));
        }
        const char close = inner.object ? '}' : ']';
        const char d = s_[pos_];
        if (d != ',' && d != close) {
          return fail(here(inner.object ? "expected `,` or `}`" : "expected `,` or `]`"));
        }
        ++pos_;
        if (d == close) {
          note_if_long(inner.begin);
          --depth;
          continue;
        }
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == close) return fail(here("trailing comma"));
        if (inner.object) {
          TRY_STATUS(key());
        } else {
          skip_ws();
        }
        break;
      }
    }
  }

  // A member's key and its colon, up to where its value starts.
  Status key() {
    skip_ws();
    if (pos_ >= s_.size()) return fail(here("EOF while parsing an object"));
    if (s_[pos_] != '"') return fail(here("key must be a string"));
    TRY_STATUS(string());
    skip_ws();
    if (pos_ >= s_.size()) return fail(here("EOF while parsing an object"));
    if (s_[pos_] != ':') return fail(here("expected `:`"));
    ++pos_;
    skip_ws();
    return {};
  }

  Status number() {
    const size_t begin = pos_;
    const auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) return fail(here("invalid number"));
    if (s_[pos_] == '0') {
      ++pos_;
      if (digit()) return fail(here("invalid number"));
    } else {
      while (digit()) ++pos_;
    }
    bool integral = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (!digit()) return fail(here("invalid number"));
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return fail(here("invalid number"));
      while (digit()) ++pos_;
    }
    const std::string_view token = s_.substr(begin, pos_ - begin);
    // A number that only a float can hold must fit one: 1e999 has no value to carry.
    if (token.size() > 18 || !integral) {
      if (std::isinf(std::strtod(std::string(token).c_str(), nullptr))) {
        return fail(here("number out of range"));
      }
    }
    note_if_long(begin);
    return {};
  }

  bool hex4(uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  // Checks a string token; its content is decoded only when asked for.
  Status string() {
    const size_t begin = pos_++;  // the opening quote
    while (true) {
      // Bytes that need no look of their own, up to the next consultation of the cancel check.
      for (const size_t until = std::min(s_.size(), next_poll_);
           pos_ < until && PLAIN_STRING_BYTE[static_cast<unsigned char>(s_[pos_])];) {
        ++pos_;
      }
      if (pos_ >= s_.size()) return fail(here("EOF while parsing a string"));
      if (pos_ >= next_poll_) TRY_STATUS(poll());
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c < 0x20)
        return fail(here("control character (\\u0000-\\u001F) found while parsing a string"));
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return fail(here("EOF while parsing a string"));
        const char e = s_[pos_++];
        switch (e) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            break;
          case 'u': {
            uint32_t cp = 0;
            if (pos_ + 4 > s_.size()) {
              pos_ = s_.size();
              return fail(here("EOF while parsing a string"));
            }
            if (!hex4(cp)) return fail(here("invalid escape"));
            if (cp >= 0xDC00 && cp <= 0xDFFF)
              return fail(here("lone trailing surrogate in hex escape"));
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (s_.substr(pos_, 2) != "\\u")
                return fail(here("lone leading surrogate in hex escape"));
              pos_ += 2;
              uint32_t lo = 0;
              if (pos_ + 4 > s_.size()) {
                pos_ = s_.size();
                return fail(here("EOF while parsing a string"));
              }
              if (!hex4(lo)) return fail(here("invalid escape"));
              if (lo < 0xDC00 || lo > 0xDFFF)
                return fail(here("lone leading surrogate in hex escape"));
            }
            break;
          }
          default:
            return fail(here("invalid escape"));
        }
        continue;
      }
      if (c >= 0x80) {
        const size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (pos_ + len > s_.size() || !is_valid_utf8(s_.substr(pos_, len))) {
          return fail(here("invalid unicode code point"));
        }
        pos_ += len;
        continue;
      }
      ++pos_;
    }
    note_if_long(begin);
    return {};
  }

  Document& doc_;
  std::string_view s_;
  size_t pos_ = 0;
  size_t next_poll_ = CANCEL_STEP;
};

Result<Node> parse_document(std::shared_ptr<Document> doc) {
  try {
    Parser parser(*doc);
    TRY_STATUS(parser.document());
    const Document& checked = *doc;
    return checked.node(checked.skip_ws(0));
  } catch (const std::bad_alloc&) {
    return fail(StorageError::json(std::string(OUT_OF_MEMORY)));
  }
}

std::string unexpected_text(const Node& n) {
  switch (n.type) {
    case Node::Type::Null:
      return "null";
    case Node::Type::Bool:
      return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case Node::Type::Number:
      return fmt::format("{} `{}`", n.integral ? "integer" : "floating point", n.text());
    case Node::Type::String: {
      std::string quoted;
      append_json_string(quoted, n.text());
      return fmt::format("string {}", quoted);
    }
    case Node::Type::Array:
      return "sequence";
    case Node::Type::Object:
      return "map";
  }
  return "value";
}

template <class T>
bool parse_integer(std::string_view text, T& out) {
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// The value at `at`, which then stands just after it: one pass over the value, whatever its
// depth.
JsonValue generic_value(const Document& doc, uint32_t& at) {
  const std::string_view text = doc.text;
  doc.account(STEP_WORK);
  switch (text[at]) {
    case 'n':
      at += 4;
      return nullptr;
    case 't':
      at += 4;
      return true;
    case 'f':
      at += 5;
      return false;
    case '"': {
      const uint32_t end = doc.string_end(at);
      JsonValue s = decode_string(text.substr(at, end - at), &doc);
      at = end;
      return s;
    }
    case '[': {
      JsonValue a = JsonValue::array();
      uint32_t end = at + 1;  // just after the last element, or after the bracket
      for (uint32_t item = doc.first_inside(at); item != Document::NONE;
           item = doc.next_after(end)) {
        end = item;
        a.push_back(generic_value(doc, end));
      }
      at = doc.skip_ws(end) + 1;
      return a;
    }
    case '{': {
      JsonValue o = JsonValue::object();
      uint32_t end = at + 1;
      for (uint32_t key = doc.first_inside(at); key != Document::NONE; key = doc.next_after(end)) {
        end = doc.member_value(key);
        const std::string_view name = text.substr(key, doc.string_end(key) - key);
        o[decode_string(name, &doc)] = generic_value(doc, end);
      }
      at = doc.skip_ws(end) + 1;
      return o;
    }
    default: {
      const uint32_t end = doc.value_end(at);
      const std::string_view token = text.substr(at, end - at);
      doc.account(token.size());
      at = end;
      if (token.find_first_of(".eE") == std::string_view::npos) {
        int64_t v;
        if (parse_integer(token, v)) return v;
        uint64_t u;
        if (parse_integer(token, u)) return u;
      }
      return std::strtod(std::string(token).c_str(), nullptr);
    }
  }
}

}  // namespace

Node::Node(std::shared_ptr<const Document> doc, uint32_t offset)
    : doc_(std::move(doc)), offset_(offset) {
  switch (doc_->text[offset_]) {
    case 'n':
      type = Type::Null;
      break;
    case 't':
      type = Type::Bool;
      boolean = true;
      break;
    case 'f':
      type = Type::Bool;
      break;
    case '"':
      type = Type::String;
      break;
    case '[':
      type = Type::Array;
      break;
    case '{':
      type = Type::Object;
      break;
    default:
      type = Type::Number;
      integral = doc_->token(offset_).find_first_of(".eE") == std::string_view::npos;
  }
}

Position Node::pos() const {
  return doc_ ? doc_->position(offset_) : Position{};
}

Position Node::end() const {
  return doc_ ? doc_->position(doc_->value_end(offset_)) : Position{};
}

std::string Node::text() const {
  if (!doc_) return {};
  const std::string_view token = doc_->token(offset_);
  if (type == Type::String) return decode_string(token, doc_.get());
  if (type == Type::Number) {
    doc_->account(token.size());
    return std::string(token);
  }
  return {};
}

bool Node::text_equals(std::string_view s) const {
  if (!doc_ || type != Type::String) return false;
  return string_token_equals(doc_->token(offset_), s);
}

size_t Node::size() const {
  if (type == Type::Array) return items().size();
  if (type == Type::Object) return members().size();
  return 0;
}

Node::Items Node::items() const {
  if (!doc_ || type != Type::Array) return {};
  return {doc_, ItemIterator(doc_.get(), doc_->first_inside(offset_), offset_),
          ItemIterator(doc_.get(), Document::NONE)};
}

Node::Members Node::members() const {
  if (!doc_ || type != Type::Object) return {};
  return {doc_, MemberIterator(doc_.get(), doc_->first_inside(offset_), offset_),
          MemberIterator(doc_.get(), Document::NONE)};
}

Node Node::ItemIterator::operator*() const {
  return doc_->node(offset_);
}

Node::ItemIterator& Node::ItemIterator::operator++() {
  const uint32_t end = doc_->value_end(offset_);
  doc_->account(end - offset_ + STEP_WORK);
  offset_ = doc_->next_in(container_, end);
  return *this;
}

std::pair<std::string, Node> Node::MemberIterator::operator*() const {
  return {key().text(), value()};
}

Node Node::MemberIterator::key() const {
  return doc_->node(offset_);
}

std::string_view Node::MemberIterator::key_source() const {
  const uint32_t key_end = doc_->string_end(offset_);
  value_ = doc_->skip_ws(doc_->skip_ws(key_end) + 1);
  return std::string_view(doc_->text).substr(offset_, key_end - offset_);
}

uint32_t Node::MemberIterator::value_offset() const {
  if (value_ == 0) value_ = doc_->member_value(offset_);
  return value_;
}

Node Node::MemberIterator::value() const {
  return doc_->node(value_offset());
}

Node::MemberIterator& Node::MemberIterator::operator++() {
  const uint32_t end = doc_->value_end(value_offset());
  doc_->account(end - offset_ + STEP_WORK);
  offset_ = doc_->next_in(container_, end);
  value_ = 0;
  return *this;
}

size_t Node::Items::size() const {
  size_t n = 0;
  for (auto it = first; it != last; ++it) ++n;
  return n;
}

size_t Node::Members::size() const {
  size_t n = 0;
  for (auto it = first; it != last; ++it) ++n;
  return n;
}

StorageError error_at(Position pos, std::string_view message) {
  return StorageError::json(fmt::format("{} at line {} column {}", message, pos.line, pos.column));
}

StorageError type_error(const Node& node, std::string_view expected) {
  return error_at(node.pos(),
                  fmt::format("invalid type: {}, expected {}", unexpected_text(node), expected));
}

Result<Node> parse(std::string_view text, CancelCheck cancelled) {
  try {
    auto doc = std::make_shared<Document>();
    doc->text.assign(text);
    doc->cancel = std::move(cancelled);
    return parse_document(std::move(doc));
  } catch (const std::bad_alloc&) {
    return fail(StorageError::json(std::string(OUT_OF_MEMORY)));
  }
}

Result<Node> parse_owned(std::string text, CancelCheck cancelled) {
  try {
    auto doc = std::make_shared<Document>();
    doc->text = std::move(text);
    doc->cancel = std::move(cancelled);
    return parse_document(std::move(doc));
  } catch (const std::bad_alloc&) {
    return fail(StorageError::json(std::string(OUT_OF_MEMORY)));
  }
}

std::string_view Node::source() const {
  return doc_ ? doc_->token(offset_) : std::string_view();
}

bool is_out_of_memory(const StorageError& error) {
  return error.kind() == StorageError::Kind::Json && error.text() == OUT_OF_MEMORY;
}

bool is_cancelled(const StorageError& error) {
  return error.kind() == StorageError::Kind::Json && error.text() == CANCELLED;
}

JsonValue to_generic(const Node& n) {
  if (!n.doc_) return nullptr;
  uint32_t at = n.offset_;
  return generic_value(*n.doc_, at);
}

Result<JsonValue> parse_generic(std::string_view text) {
  TRY_ASSIGN(Node node, parse(text));
  try {
    return to_generic(node);
  } catch (const std::bad_alloc&) {
    return fail(StorageError::json(std::string(OUT_OF_MEMORY)));
  }
}

std::string unknown_variant_text(std::string_view got, std::span<const std::string_view> names) {
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("`{}`", names[i]);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", got, list);
}

Status read_record(const Node& node, const RecordSpec& spec,
                   const std::function<Status(size_t, const Node&)>& on_field) {
  const size_t n = spec.fields.size();
  if (node.type == Node::Type::Object) {
    std::vector<bool> seen(n, false);
    const auto members = node.members();
    for (auto it = members.begin(); it != members.end(); ++it) {
      const std::string_view token = it.key_source();
      size_t idx = n;
      for (size_t i = 0; i < n; ++i) {
        if (string_token_equals(token, spec.fields[i].name)) {
          idx = i;
          break;
        }
      }
      if (idx == n) continue;
      const Node value = it.value();
      if (seen[idx]) {
        return fail(error_at(value.pos(), fmt::format("duplicate field `{}`", it.key().text())));
      }
      seen[idx] = true;
      TRY_STATUS(on_field(idx, value));
    }
    for (size_t i = 0; i < n; ++i) {
      if (!seen[i] && spec.fields[i].presence == Presence::Required) {
        return fail(error_at(node.end(), fmt::format("missing field `{}`", spec.fields[i].name)));
      }
    }
    return {};
  }
  if (node.type == Node::Type::Array) {
    size_t i = 0;
    for (const Node& item : node.items()) {
      if (i == n) return fail(error_at(item.pos(), "trailing characters"));
      TRY_STATUS(on_field(i, item));
      ++i;
    }
    for (; i < n; ++i) {
      if (spec.fields[i].presence != Presence::Defaulted) {
        return fail(error_at(
            node.end(), fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                    spec.name, n)));
      }
    }
    return {};
  }
  return fail(type_error(node, fmt::format("struct {}", spec.name)));
}

Result<std::string> read_string(const Node& node) {
  if (node.type != Node::Type::String) return fail(type_error(node, "a string"));
  return node.text();
}

Result<std::optional<std::string>> read_optional_string(const Node& node) {
  if (node.type == Node::Type::Null) return std::optional<std::string>();
  TRY_ASSIGN(std::string s, read_string(node));
  return std::optional<std::string>(std::move(s));
}

Result<int64_t> read_i64(const Node& node) {
  if (node.type != Node::Type::Number || !node.integral) return fail(type_error(node, "i64"));
  const std::string text = node.text();
  int64_t v;
  if (parse_integer(text, v)) return v;
  uint64_t u;
  if (parse_integer(text, u)) {
    return fail(
        error_at(node.pos(), fmt::format("invalid value: integer `{}`, expected i64", text)));
  }
  // Beyond 64 bits a generic reader would have taken it for a float.
  return fail(
      error_at(node.pos(), fmt::format("invalid type: floating point `{}`, expected i64", text)));
}

Result<std::optional<int64_t>> read_optional_i64(const Node& node) {
  if (node.type == Node::Type::Null) return std::optional<int64_t>();
  TRY_ASSIGN(int64_t v, read_i64(node));
  return std::optional<int64_t>(v);
}

Result<uint64_t> read_u64(const Node& node) {
  if (node.type != Node::Type::Number || !node.integral) return fail(type_error(node, "u64"));
  const std::string text = node.text();
  uint64_t u;
  if (parse_integer(text, u)) return u;
  int64_t v;
  if (parse_integer(text, v)) {
    return fail(
        error_at(node.pos(), fmt::format("invalid value: integer `{}`, expected u64", text)));
  }
  return fail(
      error_at(node.pos(), fmt::format("invalid type: floating point `{}`, expected u64", text)));
}

Result<std::optional<double>> read_optional_f64(const Node& node) {
  if (node.type == Node::Type::Null) return std::optional<double>();
  if (node.type != Node::Type::Number) return fail(type_error(node, "f64"));
  return std::optional<double>(std::strtod(node.text().c_str(), nullptr));
}

Result<bool> read_bool(const Node& node) {
  if (node.type != Node::Type::Bool) return fail(type_error(node, "a boolean"));
  return node.boolean;
}

Result<std::optional<bool>> read_optional_bool(const Node& node) {
  if (node.type == Node::Type::Null) return std::optional<bool>();
  TRY_ASSIGN(bool v, read_bool(node));
  return std::optional<bool>(v);
}

Result<UtcTime> read_datetime(const Node& node) {
  if (node.type != Node::Type::String) {
    return fail(type_error(node, "an RFC 3339 formatted date and time string"));
  }
  auto t = parse_rfc3339(node.text());
  if (!t) return fail(error_at(node.pos(), t.error().text()));
  return *t;
}

Result<std::optional<UtcTime>> read_optional_datetime(const Node& node) {
  if (node.type == Node::Type::Null) return std::optional<UtcTime>();
  TRY_ASSIGN(UtcTime t, read_datetime(node));
  return std::optional<UtcTime>(t);
}

Result<std::vector<std::string>> read_string_list(const Node& node) {
  TRY_STATUS(expect_array(node, "a sequence"));
  std::vector<std::string> out;
  const auto items = node.items();
  out.reserve(items.size());
  for (const Node& item : items) {
    TRY_ASSIGN(std::string s, read_string(item));
    out.push_back(std::move(s));
  }
  return out;
}

Status expect_array(const Node& node, std::string_view expected) {
  if (node.type != Node::Type::Array) return fail(type_error(node, expected));
  return {};
}

Result<size_t> read_variant(const Node& node, std::span<const std::string_view> names) {
  std::string word;
  if (node.type == Node::Type::String) {
    word = node.text();
  } else if (node.type == Node::Type::Object && node.size() == 1) {
    const auto only = node.members().begin();
    const Node value = only.value();
    if (value.type != Node::Type::Null) return fail(type_error(value, "unit variant"));
    word = only.key().text();
  } else {
    return fail(type_error(node, "value"));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == word) return i;
  }
  return fail(error_at(node.pos(), unknown_variant_text(word, names)));
}

}  // namespace ferrylo::util::json
