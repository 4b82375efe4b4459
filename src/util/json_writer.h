#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace ferrylo::util {

// A generic JSON value: objects keep their keys in ascending byte order.
using JsonValue = nlohmann::json;

// Appends `s` as a JSON string: only '"', '\\' and U+0000..U+001F are escaped.
void append_json_string(std::string& out, std::string_view s);
// The same without the quotes. Escaping is byte by byte, so a string may be appended in pieces.
void append_json_string_content(std::string& out, std::string_view s);
// The length of what append_json_string_content appends for `s`.
size_t json_string_content_length(std::string_view s);

// Shortest text that reads back as `d`; "null" for NaN and the infinities.
std::string format_json_double(double d);

// Compact text of a generic value, keys in ascending order at every level.
std::string dump_compact(const JsonValue& value);

// Writes JSON in the order it is told to (the direct form), compact or indented by two spaces.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view s);
  JsonWriter& integer(int64_t v);
  JsonWriter& unsigned_integer(uint64_t v);
  JsonWriter& number(double v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  // A generic value, written compactly in its own key order.
  JsonWriter& value(const JsonValue& v);
  // Takes the place of one value that the caller then appends to the text itself (in pieces,
  // or straight to where the text goes).
  JsonWriter& raw_value_follows();
  // The text being built; a caller may append a raw value's bytes, or hand the text on and
  // clear it between values.
  std::string& text() { return out_; }

  JsonWriter& string_or_null(const std::optional<std::string>& s) {
    return s ? string(*s) : null();
  }
  JsonWriter& integer_or_null(const std::optional<int64_t>& v) { return v ? integer(*v) : null(); }
  JsonWriter& number_or_null(const std::optional<double>& v) { return v ? number(*v) : null(); }
  JsonWriter& boolean_or_null(const std::optional<bool>& v) { return v ? boolean(*v) : null(); }

 private:
  void before_value();
  void newline_indent();

  struct Level {
    bool object;
    size_t count;
  };
  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<Level> stack_;
};

}  // namespace ferrylo::util
