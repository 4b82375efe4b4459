/*
 * Fetches the relay's item list with one GET and reads its records, passing them to the caller's
 * sink if there is one. The sink's own error is kept aside while the answer is read, because
 * read_json_answer replaces a failed read's error with its generic text.
 */
#include "relay/pull_list.h"

#include <optional>

#include "relay/json_request.h"
#include "relay/query.h"

namespace ferrylo::relay {

Result<RelayPullResponse> fetch_relay_pull(const CliContext& context,
                                           const storage::PairingRecord& pairing,
                                           const PullRecordSink& take) {
  const HttpRequest request =
      get_request(relay_url(context.api_base, "/v1/relay/pull",
                            {{"token", pairing.pairing_token}, {"deviceId", pairing.device_id}}));
  // Its records are read one at a time, each handed on before the next.
  TRY_ASSIGN(util::json::Node answer, send_json_request(context.client, request));
  std::optional<StorageError> taken_error;
  PullRecordSink keep_error;
  if (take) {
    keep_error = [&](model::RelayItemPayload&& item) -> Status {
      Status status = take(std::move(item));
      if (!status) taken_error = status.error();
      return status;
    };
  }
  auto read = read_json_answer(answer, [&](const util::json::Node& node) {
    return read_relay_pull_records(node, keep_error);
  });
  // Must come before `read` is returned, which by now holds only INVALID_RESPONSE_PAYLOAD for a
  // failure the sink caused.
  if (taken_error) return util::fail(std::move(*taken_error));
  return read;
}

}  // namespace ferrylo::relay
