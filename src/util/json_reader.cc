#include "util/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "util/utf8.h"

namespace ferrylo::util::json {

// One value of the text: where it starts, its kind, and what it takes to step over it.
struct Entry {
  uint32_t offset = 0;  // of the value's first byte
  // Arrays and objects: the index just past their last descendant. Strings and numbers: the
  // bytes of the token as written (a string's quotes included).
  uint32_t span = 0;
  // Arrays and objects: the offset just after the closing bracket.
  uint32_t close = 0;
  Node::Type type = Node::Type::Null;
  uint8_t flags = 0;
};
static_assert(sizeof(Entry) == 16);

constexpr std::string_view OUT_OF_MEMORY = "out of memory while parsing JSON";

constexpr uint8_t FLAG_INTEGRAL = 1;
constexpr uint8_t FLAG_TRUE = 2;
constexpr uint8_t FLAG_ESCAPED = 4;
constexpr uint8_t FLAG_OUTLINE = 8;  // an array or object recorded without its contents

// The text and its entries in document order (a container, then its children; an object's
// children alternate key and value). Entries live in fixed blocks, so a large document never
// moves or copies what it holds while it grows; only the first block starts small and doubles,
// so a short answer costs little. Not for two threads at once: positions are memoized.
struct Document : std::enable_shared_from_this<Document> {
  static constexpr uint32_t BLOCK_BITS = 12;
  static constexpr uint32_t BLOCK = 1u << BLOCK_BITS;
  static constexpr uint32_t FIRST_BLOCK = 16;

  std::string text;
  std::vector<std::unique_ptr<Entry[]>> blocks;
  uint32_t count = 0;
  uint32_t capacity = 0;  // entries allocated

  const Entry& at(uint32_t i) const { return blocks[i >> BLOCK_BITS][i & (BLOCK - 1)]; }
  Entry& at(uint32_t i) { return blocks[i >> BLOCK_BITS][i & (BLOCK - 1)]; }

  // Room is made from the entries recorded, never guessed from the text: a text that fails
  // may open more values than a valid one of its length could hold.
  uint32_t push(Entry e) {
    if (count == capacity) grow();
    at(count) = e;
    return count++;
  }

  void grow() {
    if (capacity >= BLOCK) {
      blocks.push_back(std::make_unique<Entry[]>(BLOCK));
      capacity += BLOCK;
      return;
    }
    const uint32_t size = capacity == 0 ? FIRST_BLOCK : capacity * 2;
    auto first = std::make_unique<Entry[]>(size);
    if (blocks.empty()) {
      blocks.push_back(std::move(first));
    } else {
      std::copy_n(blocks[0].get(), count, first.get());
      blocks[0] = std::move(first);
    }
    capacity = size;
  }

  // The index of the entry after `i` and everything inside it.
  uint32_t after(uint32_t i) const {
    const Entry& e = at(i);
    return e.type == Node::Type::Array || e.type == Node::Type::Object ? e.span : i + 1;
  }

  // Lines are counted on from the last position asked for when that lies before: readers that
  // name one bad value after another, in document order, cost one pass over the text in all.
  Position position(size_t offset) const {
    if (offset < memo_offset) {
      memo_offset = 0;
      memo_line = 1;
      memo_line_start = 0;
    }
    const char* base = text.data();
    const char* at = base + memo_offset;
    const char* const stop = base + offset;
    while (at < stop) {
      const void* newline = std::memchr(at, '\n', static_cast<size_t>(stop - at));
      if (newline == nullptr) break;
      at = static_cast<const char*>(newline) + 1;
      ++memo_line;
      memo_line_start = static_cast<size_t>(at - base);
    }
    memo_offset = offset;
    return {memo_line, static_cast<uint32_t>(offset - memo_line_start + 1)};
  }
  mutable size_t memo_offset = 0;
  mutable uint32_t memo_line = 1;
  mutable size_t memo_line_start = 0;

  std::string_view token(uint32_t i) const {
    const Entry& e = at(i);
    return std::string_view(text).substr(e.offset, e.span);
  }

  Node node(uint32_t i) const { return Node(shared_from_this(), i); }
};

namespace {

// Decodes the content of a string token that the parser accepted, quotes included.
std::string decode_string(std::string_view token) {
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
  while (i < s.size()) {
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
  return out;
}

class Parser {
 public:
  explicit Parser(Document& doc) : doc_(doc), s_(doc.text) {}

  Status document() {
    if (s_.size() > MAX_TEXT_BYTES) return fail(error_at({1, 1}, "document too large"));
    skip_ws();
    TRY_STATUS(value(0));
    skip_ws();
    if (pos_ < s_.size()) return fail(here("trailing characters"));
    return {};
  }

 private:
  StorageError here(std::string_view msg) const { return error_at(doc_.position(pos_), msg); }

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

  // Values below the recorded levels are checked but leave no entry.
  uint32_t push(Entry e) { return record_ ? doc_.push(e) : 0; }

  uint32_t start(Node::Type type) { return push({static_cast<uint32_t>(pos_), 0, 0, type, 0}); }

  Status value(int depth) {
    if (pos_ >= s_.size()) return fail(here("EOF while parsing a value"));
    const char c = s_[pos_];
    switch (c) {
      // A value is recorded once it has been read whole, as strings and numbers are.
      case 'n': {
        const size_t begin = pos_;
        if (!literal("null")) return fail(here("expected value"));
        push({static_cast<uint32_t>(begin), 4, 0, Node::Type::Null, 0});
        return {};
      }
      case 't':
      case 'f': {
        const size_t begin = pos_;
        if (!literal(c == 't' ? "true" : "false")) return fail(here("expected value"));
        push({static_cast<uint32_t>(begin), static_cast<uint32_t>(pos_ - begin), 0,
              Node::Type::Bool, c == 't' ? FLAG_TRUE : uint8_t{0}});
        return {};
      }
      case '"':
        return string();
      case '[':
        return array(depth + 1);
      case '{':
        return object(depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return fail(here("expected value"));
    }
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
    push({static_cast<uint32_t>(begin), static_cast<uint32_t>(token.size()), 0, Node::Type::Number,
          integral ? FLAG_INTEGRAL : uint8_t{0}});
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

  // Checks a string token and records it; its content is decoded only when asked for.
  Status string() {
    const size_t begin = pos_;
    ++pos_;  // opening quote
    uint8_t flags = 0;
    while (true) {
      if (pos_ >= s_.size()) return fail(here("EOF while parsing a string"));
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c < 0x20)
        return fail(here("control character (\\u0000-\\u001F) found while parsing a string"));
      if (c == '\\') {
        flags = FLAG_ESCAPED;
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
    push({static_cast<uint32_t>(begin), static_cast<uint32_t>(pos_ - begin), 0, Node::Type::String,
          flags});
    return {};
  }

  // Records a container; below `levels` it is kept whole, without entries for its contents.
  // Gives whether the container was recorded, for `close`.
  bool open(Node::Type type, int depth, uint32_t& at) {
    const bool recorded = record_;
    at = start(type);
    if (recorded && depth > levels_) doc_.at(at).flags |= FLAG_OUTLINE;
    record_ = recorded && depth <= levels_;
    return recorded;
  }

  void close(uint32_t at, bool recorded) {
    record_ = recorded;
    if (!recorded) return;
    Entry& e = doc_.at(at);
    e.span = doc_.count;
    e.close = static_cast<uint32_t>(pos_);
  }

  Status array(int depth) {
    if (depth > MAX_DEPTH) return fail(here("recursion limit exceeded"));
    uint32_t at = 0;
    const bool recorded = open(Node::Type::Array, depth, at);
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      close(at, recorded);
      return {};
    }
    while (true) {
      skip_ws();
      TRY_STATUS(value(depth));
      skip_ws();
      if (pos_ >= s_.size()) return fail(here("EOF while parsing a list"));
      const char c = s_[pos_];
      if (c != ',' && c != ']') return fail(here("expected `,` or `]`"));
      ++pos_;
      if (c == ']') break;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ']') return fail(here("trailing comma"));
    }
    close(at, recorded);
    return {};
  }

  Status object(int depth) {
    if (depth > MAX_DEPTH) return fail(here("recursion limit exceeded"));
    uint32_t at = 0;
    const bool recorded = open(Node::Type::Object, depth, at);
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      close(at, recorded);
      return {};
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return fail(here("EOF while parsing an object"));
      if (s_[pos_] != '"') return fail(here("key must be a string"));
      TRY_STATUS(string());
      skip_ws();
      if (pos_ >= s_.size()) return fail(here("EOF while parsing an object"));
      if (s_[pos_] != ':') return fail(here("expected `:`"));
      ++pos_;
      skip_ws();
      TRY_STATUS(value(depth));
      skip_ws();
      if (pos_ >= s_.size()) return fail(here("EOF while parsing an object"));
      const char c = s_[pos_];
      if (c != ',' && c != '}') return fail(here("expected `,` or `}`"));
      ++pos_;
      if (c == '}') break;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') return fail(here("trailing comma"));
    }
    close(at, recorded);
    return {};
  }

  Document& doc_;
  std::string_view s_;
  size_t pos_ = 0;
  int levels_ = std::numeric_limits<int>::max();
  bool record_ = true;

 public:
  void record_levels(int levels) { levels_ = levels; }
};

Result<Node> parse_document(std::shared_ptr<Document> doc,
                            int levels = std::numeric_limits<int>::max()) {
  try {
    Parser parser(*doc);
    parser.record_levels(levels);
    TRY_STATUS(parser.document());
    return static_cast<const Document&>(*doc).node(0);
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

JsonValue generic_value(const Document& doc, uint32_t i) {
  const Entry& e = doc.at(i);
  switch (e.type) {
    case Node::Type::Null:
      return nullptr;
    case Node::Type::Bool:
      return (e.flags & FLAG_TRUE) != 0;
    case Node::Type::Number: {
      const std::string_view token = doc.token(i);
      if ((e.flags & FLAG_INTEGRAL) != 0) {
        int64_t v;
        if (parse_integer(token, v)) return v;
        uint64_t u;
        if (parse_integer(token, u)) return u;
      }
      return std::strtod(std::string(token).c_str(), nullptr);
    }
    case Node::Type::String:
      return decode_string(doc.token(i));
    case Node::Type::Array: {
      JsonValue a = JsonValue::array();
      for (uint32_t c = i + 1; c < e.span; c = doc.after(c)) a.push_back(generic_value(doc, c));
      return a;
    }
    case Node::Type::Object: {
      JsonValue o = JsonValue::object();
      for (uint32_t k = i + 1; k < e.span;) {
        const uint32_t v = k + 1;
        o[decode_string(doc.token(k))] = generic_value(doc, v);
        k = doc.after(v);
      }
      return o;
    }
  }
  return nullptr;
}

}  // namespace

Node::Node(std::shared_ptr<const Document> doc, uint32_t index)
    : doc_(std::move(doc)), index_(index) {
  const Entry& e = doc_->at(index_);
  type = e.type;
  boolean = (e.flags & FLAG_TRUE) != 0;
  integral = (e.flags & FLAG_INTEGRAL) != 0;
}

Position Node::pos() const {
  return doc_ ? doc_->position(doc_->at(index_).offset) : Position{};
}

Position Node::end() const {
  if (!doc_) return {};
  const Entry& e = doc_->at(index_);
  const bool container = e.type == Type::Array || e.type == Type::Object;
  return doc_->position(container ? e.close : e.offset + e.span);
}

std::string Node::text() const {
  if (!doc_) return {};
  const std::string_view token = doc_->token(index_);
  if (type == Type::String) {
    if ((doc_->at(index_).flags & FLAG_ESCAPED) != 0) return decode_string(token);
    return std::string(token.substr(1, token.size() - 2));
  }
  if (type == Type::Number) return std::string(token);
  return {};
}

bool Node::text_equals(std::string_view s) const {
  if (!doc_ || type != Type::String) return false;
  const std::string_view token = doc_->token(index_);
  if ((doc_->at(index_).flags & FLAG_ESCAPED) != 0) return decode_string(token) == s;
  return token.substr(1, token.size() - 2) == s;
}

size_t Node::size() const {
  if (type == Type::Array) return items().size();
  if (type == Type::Object) return members().size();
  return 0;
}

Node::Items Node::items() const {
  if (!doc_ || type != Type::Array) return {};
  const uint32_t last = doc_->at(index_).span;
  return {doc_, ItemIterator(doc_.get(), index_ + 1), ItemIterator(doc_.get(), last)};
}

Node::Members Node::members() const {
  if (!doc_ || type != Type::Object) return {};
  const uint32_t last = doc_->at(index_).span;
  return {doc_, MemberIterator(doc_.get(), index_ + 1), MemberIterator(doc_.get(), last)};
}

Node Node::ItemIterator::operator*() const {
  return doc_->node(index_);
}

Node::ItemIterator& Node::ItemIterator::operator++() {
  index_ = doc_->after(index_);
  return *this;
}

std::pair<std::string, Node> Node::MemberIterator::operator*() const {
  return {key().text(), value()};
}

Node Node::MemberIterator::key() const {
  return doc_->node(index_);
}

Node Node::MemberIterator::value() const {
  return doc_->node(index_ + 1);
}

Node::MemberIterator& Node::MemberIterator::operator++() {
  index_ = doc_->after(index_ + 1);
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

Result<Node> parse(std::string_view text) {
  try {
    auto doc = std::make_shared<Document>();
    doc->text.assign(text);
    return parse_document(std::move(doc));
  } catch (const std::bad_alloc&) {
    return fail(StorageError::json(std::string(OUT_OF_MEMORY)));
  }
}

Result<Node> parse_owned(std::string text) {
  try {
    auto doc = std::make_shared<Document>();
    doc->text = std::move(text);
    return parse_document(std::move(doc));
  } catch (const std::bad_alloc&) {
    return fail(StorageError::json(std::string(OUT_OF_MEMORY)));
  }
}

Result<Node> parse_outline(std::string text, int levels) {
  try {
    auto doc = std::make_shared<Document>();
    doc->text = std::move(text);
    return parse_document(std::move(doc), levels);
  } catch (const std::bad_alloc&) {
    return fail(StorageError::json(std::string(OUT_OF_MEMORY)));
  }
}

bool Node::outline() const {
  return doc_ && (doc_->at(index_).flags & FLAG_OUTLINE) != 0;
}

std::string_view Node::source() const {
  if (!doc_) return {};
  const Entry& e = doc_->at(index_);
  const bool container = type == Type::Array || type == Type::Object;
  return std::string_view(doc_->text)
      .substr(e.offset, (container ? e.close : e.offset + e.span) - e.offset);
}

bool is_out_of_memory(const StorageError& error) {
  return error.kind() == StorageError::Kind::Json && error.text() == OUT_OF_MEMORY;
}

JsonValue to_generic(const Node& n) {
  if (!n.doc_) return nullptr;
  return generic_value(*n.doc_, n.index_);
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
      const Node key = it.key();
      size_t idx = n;
      for (size_t i = 0; i < n; ++i) {
        if (key.text_equals(spec.fields[i].name)) {
          idx = i;
          break;
        }
      }
      if (idx == n) continue;
      const Node value = it.value();
      if (seen[idx]) {
        return fail(error_at(value.pos(), fmt::format("duplicate field `{}`", key.text())));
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
