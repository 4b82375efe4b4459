#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/http_client.h"

namespace ferrylo::relay {

inline constexpr std::string_view REQUEST_FAILED = "request failed";
inline constexpr std::string_view INVALID_RESPONSE_PAYLOAD = "invalid response payload";

// The failure text of a non-2xx answer: the string under "error" of a JSON object body (as
// it stands, even empty), else "HTTP {}: {}" with the trimmed body, else "HTTP {}".
std::string http_error_message(uint16_t status, std::string_view body);

// The body of a non-2xx answer as text: invalid UTF-8 replaced by U+FFFD, and empty when it
// could not be read whole.
std::string failure_body_text(const HttpResponse& response);

// The failure text of a raw chunk route: "{context} (HTTP {})" for a blank or unreadable
// body, else `http_error_message` (without the context).
std::string response_failure_message(HttpResponse&& response, std::string_view context);

}  // namespace ferrylo::relay
