#include "relay/json_request.h"

namespace ferrylo::relay {

Result<util::json::Node> send_json_request(const HttpClient& client, const HttpRequest& request) {
  auto response = client.send(request);
  // The client's failure says why no answer came ("request failed: " and the cause, a time
  // limit, a cancellation, a missing HTTP library).
  if (!response) return util::fail(std::move(response).error());
  if (!response->success()) {
    return util::fail_message(answer_failure_message(*response));
  }
  if (!response->body_complete) return util::fail_message(std::string(INVALID_RESPONSE_PAYLOAD));
  // The body itself becomes the document, which holds nothing else. The client outlives it:
  // every reader of an answer is done with the document before its request returns.
  auto document = util::json::parse_owned(std::move(response->body),
                                          [&client] { return client.cancel_requested(); });
  if (!document) {
    if (util::json::is_cancelled(document.error())) {
      return util::fail_message(std::string(REQUEST_CANCELLED));
    }
    const bool memory = util::json::is_out_of_memory(document.error());
    return util::fail_message(
        std::string(memory ? ANSWER_TOO_LARGE_FOR_MEMORY : INVALID_RESPONSE_PAYLOAD));
  }
  return std::move(*document);
}

HttpRequest json_post(std::string url, std::string body) {
  return post_request(std::move(url), "application/json", std::move(body));
}

}  // namespace ferrylo::relay
