/*
 * Builds JSON text by appending to a string the caller owns. The value methods first call
 * before_value, which writes the comma and indentation the position needs; key does this itself
 * for an object member and sets after_key_, so that the value after it adds neither. stack_ holds
 * one Level per open object or array, and its depth gives the indentation. key and the end methods
 * read stack_.back(), so they need an open level.
 */
#include "util/json_writer.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace ferrylo::util {

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  append_json_string_content(out, s);
  out += '"';
}

namespace {

// Whether any byte of the word is a control character, '"' or '\\' (the classic tests for a zero
// byte and a byte below a bound, neither of which reports a byte that is not there).
bool needs_escape(uint64_t word) {
  constexpr uint64_t ONES = 0x0101010101010101u, HIGHS = 0x8080808080808080u;
  const auto has_zero = [](uint64_t x) { return (x - ONES) & ~x & HIGHS; };
  // Subtracting 0x20 sets the top bit of a byte below it (0x0A becomes 0xEA), and & ~word drops
  // bytes that had that bit already, so UTF-8 bytes from 0x80 up pass. The XOR turns a byte equal
  // to the quote or backslash into zero for has_zero.
  return (((word - ONES * 0x20) & ~word & HIGHS) | has_zero(word ^ (ONES * '"')) |
          has_zero(word ^ (ONES * '\\'))) != 0;
}

}  // namespace

void append_json_string_content(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  // Start of the stretch not yet copied; it is appended in one go when an escape or the end of the
  // input is reached.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Runs that need no escape, the common case, are passed eight bytes at a time.
    while (s.size() - i >= 8) {
      uint64_t word;
      // memcpy reads the word at any alignment, and byte order does not matter because only a yes
      // or no for the whole word is wanted.
      std::memcpy(&word, s.data() + i, sizeof word);
      if (needs_escape(word)) break;
      i += 8;
    }
    // The word loop may stop exactly at the end, where s[i] must not be read.
    if (i == s.size()) break;
    // With a signed char, bytes from 0x80 up would be negative and pass for control characters.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0x0F];
    }
  }
  out.append(s.substr(run));
}

size_t json_string_content_length(std::string_view s) {
  size_t length = s.size();
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      length += 1;
    } else if (c < 0x20) {
      length += 5;
    }
  }
  return length;
}

std::string format_json_double(double d) {
  if (!std::isfinite(d)) return "null";
  std::string s = fmt::format("{}", d);
  // Keeps a whole number a floating-point one for readers: 3 becomes 3.0, while 1e+20 stays as it
  // is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string dump_compact(const JsonValue& value) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the library's default would
  // throw.
  return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

void JsonWriter::newline_indent() {
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void JsonWriter::before_value() {
  // key has already written the separator and counted the member, so its value only clears the
  // flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.count++ > 0) out_ += ',';
  if (pretty_) newline_indent();
}

JsonWriter& JsonWriter::key(std::string_view name) {
  Level& top = stack_.back();
  if (top.count++ > 0) out_ += ',';
  if (pretty_) newline_indent();
  append_json_string(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({true, 0});
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  // Read before the pop discards the level. The line break comes after the pop, so the closing
  // bracket lines up with the parent, and an empty object stays {} even when indented.
  const bool had = stack_.back().count > 0;
  stack_.pop_back();
  if (pretty_ && had) newline_indent();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({false, 0});
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  const bool had = stack_.back().count > 0;
  stack_.pop_back();
  if (pretty_ && had) newline_indent();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
  return *this;
}

JsonWriter& JsonWriter::integer(int64_t v) {
  before_value();
  out_ += fmt::format("{}", v);
  return *this;
}

JsonWriter& JsonWriter::unsigned_integer(uint64_t v) {
  before_value();
  out_ += fmt::format("{}", v);
  return *this;
}

JsonWriter& JsonWriter::number(double v) {
  before_value();
  out_ += format_json_double(v);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw_value_follows() {
  before_value();
  return *this;
}

JsonWriter& JsonWriter::value(const JsonValue& v) {
  before_value();
  out_ += dump_compact(v);
  return *this;
}

}  // namespace ferrylo::util
