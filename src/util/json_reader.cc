#include "util/json_reader.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/utf8.h"

namespace ferrylo::util::json {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Node> document() {
    skip_ws();
    Node root;
    TRY_STATUS(value(root, 0));
    skip_ws();
    if (pos_ < s_.size()) return fail(here("trailing characters"));
    return root;
  }

 private:
  Position position() const { return {line_, static_cast<uint32_t>(pos_ - line_start_ + 1)}; }
  StorageError here(std::string_view msg) const { return error_at(position(), msg); }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        line_start_ = pos_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Status value(Node& out, int depth) {
    if (pos_ >= s_.size()) return fail(here("EOF while parsing a value"));
    out.pos = position();
    const char c = s_[pos_];
    switch (c) {
      case 'n':
        if (!literal("null")) return fail(here("expected value"));
        out.type = Node::Type::Null;
        return {};
      case 't':
      case 'f':
        if (!literal(c == 't' ? "true" : "false")) return fail(here("expected value"));
        out.type = Node::Type::Bool;
        out.boolean = c == 't';
        return {};
      case '"':
        out.type = Node::Type::String;
        return string(out.text);
      case '[':
        return array(out, depth + 1);
      case '{':
        return object(out, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return fail(here("expected value"));
    }
  }

  Status number(Node& out) {
    const size_t start = pos_;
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
    out.type = Node::Type::Number;
    out.integral = integral;
    out.text.assign(s_.substr(start, pos_ - start));
    // A number that only a float can hold must fit one: 1e999 has no value to carry.
    if (out.text.size() > 18 || !integral) {
      if (std::isinf(std::strtod(out.text.c_str(), nullptr))) return fail(here("number out of range"));
    }
    return {};
  }

  Result<uint32_t> hex4() {
    if (pos_ + 4 > s_.size()) {
      pos_ = s_.size();
      return fail(here("EOF while parsing a string"));
    }
    uint32_t v = 0;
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
        return fail(here("invalid escape"));
    }
    return v;
  }

  Status string(std::string& out) {
    ++pos_;  // opening quote
    size_t run = pos_;
    while (true) {
      if (pos_ >= s_.size()) return fail(here("EOF while parsing a string"));
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out.append(s_.substr(run, pos_ - run));
        ++pos_;
        break;
      }
      if (c < 0x20)
        return fail(here("control character (\\u0000-\\u001F) found while parsing a string"));
      if (c == '\\') {
        out.append(s_.substr(run, pos_ - run));
        ++pos_;
        if (pos_ >= s_.size()) return fail(here("EOF while parsing a string"));
        const char e = s_[pos_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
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
            TRY_ASSIGN(uint32_t cp, hex4());
            if (cp >= 0xDC00 && cp <= 0xDFFF)
              return fail(here("lone trailing surrogate in hex escape"));
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (s_.substr(pos_, 2) != "\\u")
                return fail(here("lone leading surrogate in hex escape"));
              pos_ += 2;
              TRY_ASSIGN(uint32_t lo, hex4());
              if (lo < 0xDC00 || lo > 0xDFFF)
                return fail(here("lone leading surrogate in hex escape"));
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default:
            return fail(here("invalid escape"));
        }
        run = pos_;
        continue;
      }
      if (c >= 0x80) {
        const size_t start = pos_;
        size_t probe = pos_;
        // Validate one sequence at a time; the run is copied in one piece later.
        size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (start + len > s_.size() || !is_valid_utf8(s_.substr(start, len))) {
          return fail(here("invalid unicode code point"));
        }
        probe += len;
        pos_ = probe;
        continue;
      }
      ++pos_;
    }
    return {};
  }

  Status array(Node& out, int depth) {
    if (depth > MAX_DEPTH) return fail(here("recursion limit exceeded"));
    out.type = Node::Type::Array;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out.end = position();
      return {};
    }
    while (true) {
      skip_ws();
      Node& item = out.items.emplace_back();
      TRY_STATUS(value(item, depth));
      skip_ws();
      if (pos_ >= s_.size()) return fail(here("EOF while parsing a list"));
      const char c = s_[pos_];
      if (c != ',' && c != ']') return fail(here("expected `,` or `]`"));
      ++pos_;
      if (c == ']') break;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ']') return fail(here("trailing comma"));
    }
    out.end = position();
    return {};
  }

  Status object(Node& out, int depth) {
    if (depth > MAX_DEPTH) return fail(here("recursion limit exceeded"));
    out.type = Node::Type::Object;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out.end = position();
      return {};
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return fail(here("EOF while parsing an object"));
      if (s_[pos_] != '"') return fail(here("key must be a string"));
      auto& member = out.members.emplace_back();
      TRY_STATUS(string(member.first));
      skip_ws();
      if (pos_ >= s_.size()) return fail(here("EOF while parsing an object"));
      if (s_[pos_] != ':') return fail(here("expected `:`"));
      ++pos_;
      skip_ws();
      TRY_STATUS(value(member.second, depth));
      skip_ws();
      if (pos_ >= s_.size()) return fail(here("EOF while parsing an object"));
      const char c = s_[pos_];
      if (c != ',' && c != '}') return fail(here("expected `,` or `}`"));
      ++pos_;
      if (c == '}') break;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') return fail(here("trailing comma"));
    }
    out.end = position();
    return {};
  }

  std::string_view s_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;
};

std::string unexpected_text(const Node& n) {
  switch (n.type) {
    case Node::Type::Null:
      return "null";
    case Node::Type::Bool:
      return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case Node::Type::Number:
      return fmt::format("{} `{}`", n.integral ? "integer" : "floating point", n.text);
    case Node::Type::String: {
      std::string quoted;
      append_json_string(quoted, n.text);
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
bool parse_integer(const std::string& text, T& out) {
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

StorageError error_at(Position pos, std::string_view message) {
  return StorageError::json(fmt::format("{} at line {} column {}", message, pos.line, pos.column));
}

StorageError type_error(const Node& node, std::string_view expected) {
  return error_at(node.pos,
                  fmt::format("invalid type: {}, expected {}", unexpected_text(node), expected));
}

Result<Node> parse(std::string_view text) {
  return Parser(text).document();
}

JsonValue to_generic(const Node& n) {
  switch (n.type) {
    case Node::Type::Null:
      return nullptr;
    case Node::Type::Bool:
      return n.boolean;
    case Node::Type::Number: {
      if (n.integral) {
        int64_t i;
        if (parse_integer(n.text, i)) return i;
        uint64_t u;
        if (parse_integer(n.text, u)) return u;
      }
      return std::strtod(n.text.c_str(), nullptr);
    }
    case Node::Type::String:
      return n.text;
    case Node::Type::Array: {
      JsonValue a = JsonValue::array();
      for (const Node& item : n.items) a.push_back(to_generic(item));
      return a;
    }
    case Node::Type::Object: {
      JsonValue o = JsonValue::object();
      for (const auto& [k, v] : n.members) o[k] = to_generic(v);
      return o;
    }
  }
  return nullptr;
}

Result<JsonValue> parse_generic(std::string_view text) {
  TRY_ASSIGN(Node node, parse(text));
  return to_generic(node);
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
    for (const auto& [key, value] : node.members) {
      size_t idx = n;
      for (size_t i = 0; i < n; ++i) {
        if (spec.fields[i].name == key) {
          idx = i;
          break;
        }
      }
      if (idx == n) continue;
      if (seen[idx]) return fail(error_at(value.pos, fmt::format("duplicate field `{}`", key)));
      seen[idx] = true;
      TRY_STATUS(on_field(idx, value));
    }
    for (size_t i = 0; i < n; ++i) {
      if (!seen[i] && spec.fields[i].presence == Presence::Required) {
        return fail(error_at(node.end, fmt::format("missing field `{}`", spec.fields[i].name)));
      }
    }
    return {};
  }
  if (node.type == Node::Type::Array) {
    if (node.items.size() > n) return fail(error_at(node.items[n].pos, "trailing characters"));
    for (size_t i = 0; i < node.items.size(); ++i) TRY_STATUS(on_field(i, node.items[i]));
    for (size_t i = node.items.size(); i < n; ++i) {
      if (spec.fields[i].presence != Presence::Defaulted) {
        return fail(
            error_at(node.end, fmt::format("invalid length {}, expected struct {} with {} elements",
                                           i, spec.name, n)));
      }
    }
    return {};
  }
  return fail(type_error(node, fmt::format("struct {}", spec.name)));
}

Result<std::string> read_string(const Node& node) {
  if (node.type != Node::Type::String) return fail(type_error(node, "a string"));
  return node.text;
}

Result<std::optional<std::string>> read_optional_string(const Node& node) {
  if (node.type == Node::Type::Null) return std::optional<std::string>();
  TRY_ASSIGN(std::string s, read_string(node));
  return std::optional<std::string>(std::move(s));
}

Result<int64_t> read_i64(const Node& node) {
  if (node.type != Node::Type::Number || !node.integral) return fail(type_error(node, "i64"));
  int64_t v;
  if (parse_integer(node.text, v)) return v;
  uint64_t u;
  if (parse_integer(node.text, u)) {
    return fail(
        error_at(node.pos, fmt::format("invalid value: integer `{}`, expected i64", node.text)));
  }
  // Beyond 64 bits a generic reader would have taken it for a float.
  return fail(error_at(node.pos,
                       fmt::format("invalid type: floating point `{}`, expected i64", node.text)));
}

Result<std::optional<int64_t>> read_optional_i64(const Node& node) {
  if (node.type == Node::Type::Null) return std::optional<int64_t>();
  TRY_ASSIGN(int64_t v, read_i64(node));
  return std::optional<int64_t>(v);
}

Result<uint64_t> read_u64(const Node& node) {
  if (node.type != Node::Type::Number || !node.integral) return fail(type_error(node, "u64"));
  uint64_t u;
  if (parse_integer(node.text, u)) return u;
  int64_t v;
  if (parse_integer(node.text, v)) {
    return fail(
        error_at(node.pos, fmt::format("invalid value: integer `{}`, expected u64", node.text)));
  }
  return fail(error_at(node.pos,
                       fmt::format("invalid type: floating point `{}`, expected u64", node.text)));
}

Result<std::optional<double>> read_optional_f64(const Node& node) {
  if (node.type == Node::Type::Null) return std::optional<double>();
  if (node.type != Node::Type::Number) return fail(type_error(node, "f64"));
  return std::optional<double>(std::strtod(node.text.c_str(), nullptr));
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
  auto t = parse_rfc3339(node.text);
  if (!t) return fail(error_at(node.pos, t.error().text()));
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
  out.reserve(node.items.size());
  for (const Node& item : node.items) {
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
  const std::string* word = nullptr;
  Position at = node.pos;
  if (node.type == Node::Type::String) {
    word = &node.text;
  } else if (node.type == Node::Type::Object && node.members.size() == 1 &&
             node.members[0].second.type == Node::Type::Null) {
    word = &node.members[0].first;
  } else if (node.type == Node::Type::Object && node.members.size() == 1) {
    return fail(type_error(node.members[0].second, "unit variant"));
  } else {
    return fail(type_error(node, "value"));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *word) return i;
  }
  return fail(error_at(at, unknown_variant_text(*word, names)));
}

}  // namespace ferrylo::util::json
