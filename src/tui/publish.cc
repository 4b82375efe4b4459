#include "tui/publish.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/quiet_stdout.h"

namespace ferrylo::tui {

Result<relay::RelayPushOutcome> publish_snapshot(const relay::CliContext& ctx,
                                                 const std::vector<storage::ItemView>& items) {
  platform::QuietStdout quiet;
  return relay::push_relay_snapshot(ctx, items);
}

void report_published(TuiApp& app, const relay::RelayPushOutcome& outcome, std::string done,
                      std::string kept_locally) {
  if (outcome.left_out.empty() && outcome.deleted.empty()) {
    set_status(app, std::move(done), StatusTone::Success);
    return;
  }
  if (!outcome.deleted.empty()) {
    set_status(app, relay::left_out_failure(outcome).error().text(), StatusTone::Error);
    return;
  }
  // Not shared, whether or not it was said before: never reported as synced.
  std::string text = std::move(kept_locally);
  for (const relay::RelayPushOutcome::LeftOut& item : outcome.left_out) {
    if (std::ranges::find(app.left_out_told, item.id) != app.left_out_told.end()) continue;
    app.left_out_told.push_back(item.id);
    text += fmt::format(
        " Item {} is left out of the relay push: its record does not fit the {} KB push body.",
        item.id, relay::PUSH_BODY_CAP / 1024);
  }
  set_status(app, std::move(text), StatusTone::Warning);
}

}  // namespace ferrylo::tui
