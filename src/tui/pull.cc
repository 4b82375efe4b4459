/*
 * Pulls the relay's list into local storage and reports the result on the dashboard.
 * pull_from_relay condenses the pass into counts plus an optional warning, and pull_action wraps
 * it between an announcement and a refresh.
 */
#include "tui/pull.h"

#include <fmt/format.h>

#include "cli/pull_pass.h"
#include "platform/quiet_stdout.h"
#include "tui/labels.h"
#include "tui/refresh.h"

namespace ferrylo::tui {

Result<PullCounts> pull_from_relay(const relay::CliContext& ctx) {
  platform::QuietStdout quiet;
  TRY_ASSIGN(const auto outcome, cli::pull_relay_items(ctx));
  PullCounts counts;
  counts.imported_count = outcome.imported.size();
  counts.deleted_count = outcome.deleted_ids.size();
  // Items that failed do not fail the function: the counts come back as a success with `failure`
  // set, while an error result means the pass itself failed.
  if (auto failed = cli::pull_failures(outcome); !failed) {
    // The first failed item by its name alone: the rows never show ids.
    const cli::FailedItem& first = outcome.failed.front();
    StatusText text(failed.error().text() + ": Could not fetch ");
    if (first.id.empty()) {
      // A position of 0 reads as "item 1".
      text.add(fmt::format("item {} of the relay's list", first.position + 1));
    } else {
      text.name(message_name(first.name.value_or(first.id)));
    }
    text.add(": " + first.failure.text);
    if (first.failure.blob_missing) {
      text.add(
          ". The relay holds no bytes for it yet; the next pull fetches it once the device that "
          "has it has sent them.");
    }
    counts.failure = std::move(text);
  }
  return counts;
}

Status pull_action(TuiApp& app, const relay::CliContext& ctx) {
  announce(app, "Pulling from relay...");
  const auto pulled = pull_from_relay(ctx);
  // Items stored before a failure stay, and the refresh shows them.
  TRY_STATUS(refresh(app, ctx));
  // Looked at only after the refresh, whose own success message would otherwise replace the
  // report. Relay trouble ends in the status line and returns success; a failed refresh goes to
  // the caller.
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
