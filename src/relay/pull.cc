#include "relay/pull.h"

#include "relay/json_request.h"
#include "relay/query.h"

namespace ferrylo::relay {

Result<RelayPullResponse> fetch_relay_pull(const CliContext& context,
                                           const storage::PairingRecord& pairing) {
  const HttpRequest request =
      get_request(relay_url(context.api_base, "/v1/relay/pull",
                            {{"token", pairing.pairing_token}, {"deviceId", pairing.device_id}}));
  // Recorded down to the list: each record is read from its own text, one at a time.
  TRY_ASSIGN(util::json::Node answer,
             send_json_request_outline(context.client, request, PULL_RESPONSE_LEVELS));
  return read_json_answer(answer, read_relay_pull_response);
}

}  // namespace ferrylo::relay
