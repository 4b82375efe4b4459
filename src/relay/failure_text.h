#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/http_client.h"

namespace ferrylo::relay {

inline constexpr std::string_view REQUEST_FAILED = "request failed";
inline constexpr std::string_view INVALID_RESPONSE_PAYLOAD = "invalid response payload";

// The failure of a request that got no answer: "request failed: " and why, in plain words.
std::string request_failed_text(std::string_view cause);
// True for such a failure, whatever its cause.
bool is_request_failure(const StorageError& error);

// Characters of a relay's own text that a failure shows at the most.
inline constexpr size_t RELAY_TEXT_CHARS = 200;

// "relay answered HTTP {status}: " and the first line of the relay's text, cut to
// RELAY_TEXT_CHARS characters with "..." when anything was left out; without a text, "relay
// answered HTTP {status}". What the relay says is marked as its own, never taken for ours.
std::string relay_answer_text(uint16_t status, std::string_view text);

// The failure text of a non-2xx answer: `relay_answer_text` of the string under "error" of a
// JSON object body, else of the body.
std::string http_error_message(uint16_t status, std::string_view body);

// The body of a non-2xx answer as text: invalid UTF-8 replaced by U+FFFD, and empty when it
// could not be read whole.
std::string failure_body_text(const HttpResponse& response);

// The failure text of a non-2xx answer on a JSON route: `http_error_message` of its body. A
// body cut short (at the read cap, or by a broken connection) still gives the "error" string
// that its part read holds, else "relay answered HTTP {}".
std::string answer_failure_message(const HttpResponse& response);

// The failure text of a raw chunk route: "{context} (HTTP {})" for a blank or unreadable
// body, else `http_error_message` (without the context); a body cut short as above.
std::string response_failure_message(HttpResponse&& response, std::string_view context);

// The complete "error" string among the members that a JSON object text cut short holds
// before the cut; none when the text is no object or the string was cut.
std::optional<std::string> error_in_cut_body(std::string_view body);

}  // namespace ferrylo::relay
