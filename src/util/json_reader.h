#pragma once

#include <cstdint>
#include <functional>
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

// One value of a strictly parsed document. Unlike a generic value it keeps what the record
// readers must see: repeated keys, member order, and whether a number was written as an integer.
struct Node {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  Position pos;
  Position end;  // just after the closing bracket of an array or object
  bool boolean = false;
  bool integral = false;  // a number written without fraction or exponent
  std::string text;       // string content, or the number as written
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
};

// Arrays and objects may nest this deep; one level more fails.
constexpr int MAX_DEPTH = 127;

// Parses one whole JSON text (white space may surround it). Failures are StorageError::Json
// with a text ending in " at line {} column {}".
Result<Node> parse(std::string_view text);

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
