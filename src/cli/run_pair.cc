/*
 * Forwards the pair command to the relay code, passing with_relay_address_hint along as a
 * callback.
 */
#include "cli/commands.h"
#include "cli/error_hints.h"
#include "relay/pair_command.h"

namespace ferrylo::cli {

Status run_pair(const CliContext& ctx, const std::optional<std::string>& token, bool reset,
                bool open) {
  return relay::run_pair_command(ctx, token, reset, open, &with_relay_address_hint);
}

}  // namespace ferrylo::cli
