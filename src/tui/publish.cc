#include "tui/publish.h"

#include "platform/quiet_stdout.h"

namespace ferrylo::tui {

Result<relay::RelayPushOutcome> publish_snapshot(const relay::CliContext& ctx,
                                                 const std::vector<storage::ItemView>& items) {
  platform::QuietStdout quiet;
  return relay::push_relay_snapshot(ctx, items);
}

}  // namespace ferrylo::tui
