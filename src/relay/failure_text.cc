#include "relay/failure_text.h"

#include <fmt/format.h>

#include "util/json_reader.h"
#include "util/utf8.h"

namespace ferrylo::relay {

std::string http_error_message(uint16_t status, std::string_view body) {
  if (!util::is_valid_utf8(body)) return http_error_message(status, util::utf8_lossy(body));
  if (auto doc = util::json::parse(body); doc && doc->type == util::json::Node::Type::Object) {
    // As in a generic JSON map, a repeated key holds its last value.
    const util::json::Node* error = nullptr;
    for (const auto& [key, value] : doc->members) {
      if (key == "error") error = &value;
    }
    if (error != nullptr && error->type == util::json::Node::Type::String) return error->text;
  }
  const std::string_view trimmed = util::trim_unicode_whitespace(body);
  if (!trimmed.empty()) return fmt::format("HTTP {}: {}", status, trimmed);
  return fmt::format("HTTP {}", status);
}

std::string failure_body_text(const HttpResponse& response) {
  if (!response.body_complete) return {};
  return util::utf8_lossy(response.body);
}

std::string response_failure_message(HttpResponse&& response, std::string_view context) {
  const std::string body = failure_body_text(response);
  if (util::is_blank(body)) return fmt::format("{} (HTTP {})", context, response.status);
  return http_error_message(response.status, body);
}

}  // namespace ferrylo::relay
