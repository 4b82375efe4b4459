#pragma once

#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "relay/failure_text.h"
#include "relay/http_client.h"
#include "util/error.h"
#include "util/json_reader.h"

namespace ferrylo::relay {

// What a 2xx answer that does not fit in memory fails with, once read.
inline constexpr std::string_view ANSWER_TOO_LARGE_FOR_MEMORY =
    "not enough memory to read the relay's answer";

// One attempt of a request whose answer is JSON (registration, pull, push, the upload's status
// probe, a download's first chunk). Fails with the client's failure when no answer came
// ("request failed: " and why), with the `http_error_message` text for a status outside
// 200-299, and with "invalid response payload" when a 2xx body cannot be read or is not one
// JSON document. The answer is parsed, and its document read, as a request waits: Ctrl+C or the
// client's wait hook ends the work at once with REQUEST_CANCELLED.
Result<util::json::Node> send_json_request(const HttpClient& client, const HttpRequest& request);

// A document read into a record by `read`; a record that does not read is "invalid response
// payload", one that does not fit in memory ANSWER_TOO_LARGE_FOR_MEMORY, and a reading that was
// cancelled (see send_json_request) REQUEST_CANCELLED.
template <class Reader>
auto read_json_answer(const util::json::Node& document, Reader&& read)
    -> decltype(read(std::declval<const util::json::Node&>())) {
  try {
    auto record = read(document);
    if (!record) return util::fail_message(std::string(INVALID_RESPONSE_PAYLOAD));
    return record;
  } catch (const std::bad_alloc&) {
    return util::fail_message(std::string(ANSWER_TOO_LARGE_FOR_MEMORY));
  } catch (const util::json::Cancelled&) {
    return util::fail_message(std::string(REQUEST_CANCELLED));
  }
}

// A request whose answer is read into a record by `read`.
template <class Reader>
auto send_json_request(const HttpClient& client, const HttpRequest& request, Reader&& read)
    -> decltype(read(std::declval<const util::json::Node&>())) {
  TRY_ASSIGN(util::json::Node document, send_json_request(client, request));
  return read_json_answer(document, read);
}

// A POST of a JSON body.
HttpRequest json_post(std::string url, std::string body);

}  // namespace ferrylo::relay
