/*
 * Announces this device to the relay in a single POST: the pairing record and transport mode
 * become a JSON body, and read_pair_status turns the answer into the result.
 */
#include "relay/registration.h"

#include "relay/json_request.h"
#include "relay/query.h"
#include "util/json_writer.h"

namespace ferrylo::relay {

std::string pair_register_body(const storage::PairingRecord& pairing, model::TransportMode mode) {
  std::string body;
  util::JsonWriter w(body);
  w.begin_object();
  w.key("token").string(pairing.pairing_token);
  w.key("deviceId").string(pairing.device_id);
  w.key("deviceType").string("desktop");
  w.key("label").string("Ferrylo CLI");
  // Auto is expressed by leaving the member out, so the relay gets no value for it.
  if (mode != model::TransportMode::Auto) w.key("transportPreference").string(model::as_str(mode));
  w.end_object();
  return body;
}

Result<PairStatus> register_pair_device(const CliContext& context,
                                        const storage::PairingRecord& pairing) {
  HttpRequest request = json_post(relay_url(context.api_base, "/v1/pair/register"),
                                  pair_register_body(pairing, context.config.transport_mode));
  // The limit travels with the request, so it has to be set before the send.
  request.max_answer_bytes = MAX_REGISTRATION_ANSWER_BYTES;
  return send_json_request(context.client, request, read_pair_status);
}

}  // namespace ferrylo::relay
