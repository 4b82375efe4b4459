#include "relay/pull.h"

#include "relay/json_request.h"
#include "relay/query.h"

namespace ferrylo::relay {

Result<RelayPullResponse> fetch_relay_pull(const CliContext& context,
                                           const storage::PairingRecord& pairing) {
  const HttpRequest request =
      get_request(relay_url(context.api_base, "/v1/relay/pull",
                            {{"token", pairing.pairing_token}, {"deviceId", pairing.device_id}}));
  return send_json_request(context.client, request, read_relay_pull_response);
}

}  // namespace ferrylo::relay
