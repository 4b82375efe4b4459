#include "tui/pull.h"

#include <fmt/format.h>

#include "cli/pull_pass.h"
#include "platform/quiet_stdout.h"
#include "tui/refresh.h"

namespace ferrylo::tui {

Result<PullCounts> pull_from_relay(const relay::CliContext& ctx) {
  platform::QuietStdout quiet;
  TRY_ASSIGN(const auto outcome, cli::pull_relay_items(ctx));
  PullCounts counts;
  counts.imported_count = outcome.imported.size();
  counts.deleted_count = outcome.deleted_ids.size();
  if (auto failed = cli::pull_failures(outcome); !failed) {
    counts.failure =
        failed.error().text() + ": " + cli::failed_item_warning(outcome.failed.front());
  }
  return counts;
}

Status pull_action(TuiApp& app, const relay::CliContext& ctx) {
  announce(app, "Pulling from relay...");
  const auto pulled = pull_from_relay(ctx);
  // Items stored before a failure stay, and the refresh shows them.
  TRY_STATUS(refresh(app, ctx));
  if (!pulled) {
    report_relay_failure(app, "Pull failed", pulled.error());
    return {};
  }
  const PullCounts& counts = *pulled;
  if (counts.failure) {
    set_status(app, *counts.failure, StatusTone::Error);
    return {};
  }
  set_status(app,
             fmt::format("Pulled {} new item(s) and removed {} deleted item(s).",
                         counts.imported_count, counts.deleted_count),
             StatusTone::Success);
  return {};
}

}  // namespace ferrylo::tui
