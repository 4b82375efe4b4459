#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json_writer.h"
#include "util/time.h"

namespace ferrylo::util::json {

// Where a value starts (or an object ends) in the text read, both counted from 1.
struct Position {
  uint32_t line = 1;
  uint32_t column = 1;
};

// Arrays and objects may nest this deep; one level more fails.
constexpr int MAX_DEPTH = 127;

// Texts longer than this are refused: a node holds its place in 32 bits.
constexpr size_t MAX_TEXT_BYTES = 0xFFFF'FFF0u;

// Values at least this long have their end recorded by the parse; shorter ones are stepped over.
constexpr size_t LONG_VALUE_BYTES = 4096;

// Consulted every mebibyte or so of work while a text is parsed or its document read; true ends
// the work. A parse then fails with a text that `is_cancelled` knows; a read of the document
// throws `Cancelled`, which the reader of the answer catches where it reads (a reader takes no
// error from a step of an iterator or a decoded text).
using CancelCheck = std::function<bool()>;
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "reading the JSON text was cancelled"; }
};

struct Document;

// One value of a strictly parsed document. Unlike a generic value it keeps what the record
// readers must see: repeated keys, member order, and whether a number was written as an integer.
//
// The document is kept as its checked text and a small table: a node is a place in the text, a
// container's contents are found by stepping over the text, and strings are decoded only when
// asked for. The parse records where each value of LONG_VALUE_BYTES or more ends, so stepping
// over a value costs at most that many bytes whatever its length, escapes or depth: a walk costs
// time linear in what it reads, and what a parse holds is its text and at most a fraction of it
// more, whatever the shape (a list of a hundred million zeros included). A node is a cheap
// handle that shares the document: it stays valid on its own.
class Node {
 public:
  enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };

  class ItemIterator;
  class MemberIterator;
  struct Items;
  struct Members;

  Node() = default;

  Type type = Type::Null;
  bool boolean = false;
  bool integral = false;  // a number written without fraction or exponent

  Position pos() const;
  // Just after the closing bracket of an array or object.
  Position end() const;
  // The string's content (escapes decoded), or the number as written.
  std::string text() const;
  // Whether a string's decoded content is `s`, without decoding an unescaped one.
  bool text_equals(std::string_view s) const;
  // The value as written in the text.
  std::string_view source() const;
  // Elements of an array, or members of an object.
  size_t size() const;
  Items items() const;
  Members members() const;

 private:
  friend struct Document;
  friend JsonValue to_generic(const Node& node);
  Node(std::shared_ptr<const Document> doc, uint32_t offset);
  std::shared_ptr<const Document> doc_;
  uint32_t offset_ = 0;
};

class Node::ItemIterator {
 public:
  using value_type = Node;
  using difference_type = std::ptrdiff_t;
  ItemIterator() = default;
  ItemIterator(const Document* doc, uint32_t offset, uint32_t container = 0)
      : doc_(doc), offset_(offset), container_(container) {}
  Node operator*() const;
  ItemIterator& operator++();
  ItemIterator operator++(int) {
    ItemIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const ItemIterator& o) const { return offset_ == o.offset_; }

 private:
  const Document* doc_ = nullptr;
  uint32_t offset_ = 0;
  uint32_t container_ = 0;  // the array's own offset
};

class Node::MemberIterator {
 public:
  using value_type = std::pair<std::string, Node>;
  using difference_type = std::ptrdiff_t;
  MemberIterator() = default;
  MemberIterator(const Document* doc, uint32_t offset, uint32_t container = 0)
      : doc_(doc), offset_(offset), container_(container) {}
  std::pair<std::string, Node> operator*() const;
  Node key() const;
  // The key as written, quotes included.
  std::string_view key_source() const;
  Node value() const;
  MemberIterator& operator++();
  MemberIterator operator++(int) {
    MemberIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const MemberIterator& o) const { return offset_ == o.offset_; }

 private:
  uint32_t value_offset() const;

  const Document* doc_ = nullptr;
  uint32_t offset_ = 0;         // of the member's key
  uint32_t container_ = 0;      // the object's own offset
  mutable uint32_t value_ = 0;  // of its value once found (no value starts at 0)
};

// A range keeps the document alive while it is walked.
struct Node::Items {
  std::shared_ptr<const Document> doc;
  ItemIterator first, last;
  ItemIterator begin() const { return first; }
  ItemIterator end() const { return last; }
  size_t size() const;
  bool empty() const { return first == last; }
};

struct Node::Members {
  std::shared_ptr<const Document> doc;
  MemberIterator first, last;
  MemberIterator begin() const { return first; }
  MemberIterator end() const { return last; }
  size_t size() const;
  bool empty() const { return first == last; }
};

// Parses one whole JSON text (white space may surround it). Failures are StorageError::Json
// with a text ending in " at line {} column {}"; running out of memory is such a failure too.
Result<Node> parse(std::string_view text, CancelCheck cancelled = {});
// The same, keeping `text` itself instead of a copy (for large answers).
Result<Node> parse_owned(std::string text, CancelCheck cancelled = {});

// Whether a parse failed for want of memory rather than for what the text holds.
bool is_out_of_memory(const StorageError& error);
// Whether a parse ended because its cancel check said so.
bool is_cancelled(const StorageError& error);

// A generic value from a strict parse (for values carried without interpretation).
JsonValue to_generic(const Node& node);
Result<JsonValue> parse_generic(std::string_view text);

StorageError error_at(Position pos, std::string_view message);
StorageError type_error(const Node& node, std::string_view expected);

enum class Presence { Required, Optional, Defaulted };
struct FieldSpec {
  std::string_view name;
  Presence presence;
};
struct RecordSpec {
  std::string_view name;  // e.g. "RelayItemPayload"
  std::span<const FieldSpec> fields;
};

// Reads a record given as an object (keys in any order, unknown keys skipped, a repeated key
// fails, the first missing required key is named) or as an array of its values in declaration
// order. `on_field` gets each present field's index and value in document order; fields it
// never sees keep whatever default the caller set.
Status read_record(const Node& node, const RecordSpec& spec,
                   const std::function<Status(size_t, const Node&)>& on_field);

Result<std::string> read_string(const Node& node);
Result<std::optional<std::string>> read_optional_string(const Node& node);
Result<int64_t> read_i64(const Node& node);
Result<std::optional<int64_t>> read_optional_i64(const Node& node);
Result<uint64_t> read_u64(const Node& node);
Result<std::optional<double>> read_optional_f64(const Node& node);
Result<bool> read_bool(const Node& node);
Result<std::optional<bool>> read_optional_bool(const Node& node);
Result<UtcTime> read_datetime(const Node& node);
Result<std::optional<UtcTime>> read_optional_datetime(const Node& node);
Result<std::vector<std::string>> read_string_list(const Node& node);
// An enumeration: one of `names` (exact), or an object whose only key is one of them with a
// null value. Gives the index of the name.
Result<size_t> read_variant(const Node& node, std::span<const std::string_view> names);
// Checks that the node is an array; the type error names `expected`.
Status expect_array(const Node& node, std::string_view expected);

// "unknown variant `x`, expected one of `a`, `b`, `c`"
std::string unknown_variant_text(std::string_view got, std::span<const std::string_view> names);

}  // namespace ferrylo::util::json
