#include "tui/publish.h"

#include "platform/quiet_stdout.h"

namespace ferrylo::tui {

Result<relay::RelayPushOutcome> publish_snapshot(const relay::CliContext& ctx,
                                                 const std::vector<storage::ItemView>& items) {
  platform::QuietStdout quiet;
  return relay::push_relay_snapshot(ctx, items);
}

bool report_left_out(TuiApp& app, const relay::RelayPushOutcome& outcome) {
  const Status sent_whole = relay::left_out_failure(outcome);
  if (sent_whole) return false;
  set_status(app, sent_whole.error().text(), StatusTone::Error);
  return true;
}

}  // namespace ferrylo::tui
