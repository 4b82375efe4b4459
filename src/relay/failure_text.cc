/*
 * Turns failed requests and failed relay answers into one-line messages. A body that was read
 * whole goes through the strict JSON parser; one that was cut short is walked by CutObjectScanner,
 * which can still find an "error" string in the part that came. Either way relay_answer_text
 * builds the message, except where response_failure_message has no text left and uses its context.
 * Nothing here keeps state between calls.
 */
#include "relay/failure_text.h"

#include <fmt/format.h>

#include "util/json_reader.h"
#include "util/utf8.h"

namespace ferrylo::relay {
namespace {

bool json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Walks the top level of a JSON object text that may end anywhere; every step fails at the
// end of the text.
class CutObjectScanner {
 public:
  explicit CutObjectScanner(std::string_view text) : text_(text) {}

  bool at(char c) {
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // A whole string token, quotes and escapes included, decoded by the strict reader.
  std::optional<std::string> string_token() {
    skip_space();
    const size_t start = pos_;
    if (!skip_string()) return std::nullopt;
    // The slice still has its quotes, so the strict reader sees a complete JSON string and refuses
    // a bad escape that skip_string stepped over.
    auto node = util::json::parse(text_.substr(start, pos_ - start));
    if (!node) return std::nullopt;
    auto text = util::json::read_string(*node);
    if (!text) return std::nullopt;
    return std::move(*text);
  }

  bool next_is_string() {
    skip_space();
    return pos_ < text_.size() && text_[pos_] == '"';
  }

  // Skips one value of any kind; nested brackets are counted, strings stepped over whole.
  bool skip_value() {
    skip_space();
    int depth = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        if (!skip_string()) return false;
        if (depth == 0) return true;
        continue;
      }
      // A bare number or word has no closing mark of its own: in `5,"error"` the walk stops on the
      // comma and leaves it for the caller's at(',').
      if (depth == 0 && (c == ',' || c == '}' || c == ']')) return true;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++pos_;
      if (depth == 0 && (c == '}' || c == ']')) return true;
    }
    return false;
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() && json_space(text_[pos_])) ++pos_;
  }

  bool skip_string() {
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    for (size_t i = pos_ + 1; i < text_.size(); ++i) {
      // The character after a backslash is passed unseen, so an escaped quote does not end the
      // string; pos_ moves only once the closing quote is found.
      if (text_[i] == '\\') {
        ++i;
      } else if (text_[i] == '"') {
        pos_ = i + 1;
        return true;
      }
    }
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::string request_failed_text(std::string_view cause) {
  return fmt::format("{}: {}", REQUEST_FAILED, cause);
}

bool is_request_failure(const StorageError& error) {
  // Messages from relay_answer_text open with "relay answered", so a relay whose own text says
  // "request failed" does not match.
  return error.kind() == StorageError::Kind::Message && error.text().starts_with(REQUEST_FAILED);
}

std::string relay_answer_text(uint16_t status, std::string_view text) {
  const std::string_view trimmed = util::trim_unicode_whitespace(text);
  if (trimmed.empty()) return fmt::format("relay answered HTTP {}", status);
  // A page or a trace would fill the screen; its first line says what it is.
  const std::string_view line =
      util::trim_unicode_whitespace(trimmed.substr(0, trimmed.find_first_of("\r\n")));
  const std::string_view shown = util::scalar_prefix(line, RELAY_TEXT_CHARS);
  // Compared with the whole trimmed text, not the line, so dropped lines count as cut: "Bad\nmore"
  // shows 3 of its 8 bytes and gives "Bad...".
  const bool cut = shown.size() < trimmed.size();
  return fmt::format("relay answered HTTP {}: {}{}", status, shown, cut ? "..." : "");
}

std::string http_error_message(uint16_t status, std::string_view body) {
  // The replaced text is valid UTF-8, so the call goes only one level deep.
  if (!util::is_valid_utf8(body)) return http_error_message(status, util::utf8_lossy(body));
  if (auto doc = util::json::parse(body); doc && doc->type == util::json::Node::Type::Object) {
    // As in a generic JSON map, a repeated key holds its last value.
    std::optional<util::json::Node> error;
    for (const auto& [key, value] : doc->members()) {
      if (key == "error") error = value;
    }
    // An "error" of another type falls through, and the body itself is shown.
    if (error && error->type == util::json::Node::Type::String) {
      return relay_answer_text(status, error->text());
    }
  }
  return relay_answer_text(status, body);
}

std::optional<std::string> error_in_cut_body(std::string_view body) {
  CutObjectScanner scan(body);
  if (!scan.at('{')) return std::nullopt;
  do {
    auto key = scan.string_token();
    if (!key || !scan.at(':')) return std::nullopt;
    // The first string "error" wins, as what follows may be cut: `{"code":5,"error":"full","x`
    // gives "full".
    if (*key == "error" && scan.next_is_string()) return scan.string_token();
    if (!scan.skip_value()) return std::nullopt;
  } while (scan.at(','));
  return std::nullopt;
}

std::string failure_body_text(const HttpResponse& response) {
  if (!response.body_complete) return {};
  return util::utf8_lossy(response.body);
}

std::string answer_failure_message(const HttpResponse& response) {
  if (!response.body_complete) {
    if (auto error = error_in_cut_body(util::utf8_lossy(response.body))) {
      return relay_answer_text(response.status, *error);
    }
  }
  // A cut body without an "error" string becomes empty text here, which leaves just the status, so
  // no torn piece of JSON is shown.
  return http_error_message(response.status, failure_body_text(response));
}

std::string response_failure_message(HttpResponse&& response, std::string_view context) {
  if (!response.body_complete) {
    if (auto error = error_in_cut_body(util::utf8_lossy(response.body))) {
      return relay_answer_text(response.status, *error);
    }
  }
  const std::string body = failure_body_text(response);
  if (util::is_blank(body)) return fmt::format("{} (HTTP {})", context, response.status);
  return http_error_message(response.status, body);
}

}  // namespace ferrylo::relay
