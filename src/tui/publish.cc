/*
 * Runs the relay push for a dashboard action without console output, then turns its outcome into
 * the one status line the user sees. The push returns a RelayPushOutcome that the caller hands to
 * report_published, which picks the text and tone from its lists. Ids already reported are kept in
 * app.left_out_told, so a repeated cause is not explained again.
 */
#include "tui/publish.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/quiet_stdout.h"
#include "tui/labels.h"

namespace ferrylo::tui {

Result<relay::RelayPushOutcome> publish_snapshot(const relay::CliContext& ctx,
                                                 const std::vector<storage::ItemView>& items) {
  // Held until the return expression below is evaluated, so the whole push runs under it.
  platform::QuietStdout quiet;
  return relay::push_relay_snapshot(ctx, items);
}

namespace {

// Said the first time this session meets the item, and not again: every later push leaves it
// out too, until the cause is gone.
bool first_time(TuiApp& app, const std::string& id) {
  if (std::ranges::find(app.left_out_told, id) != app.left_out_told.end()) return false;
  app.left_out_told.push_back(id);
  return true;
}

bool passed(const relay::RelayPushOutcome& outcome, const std::string& id) {
  return std::ranges::find(outcome.passed, id) != outcome.passed.end();
}

}  // namespace

void report_published(TuiApp& app, const relay::RelayPushOutcome& outcome, StatusText done,
                      StatusText kept_locally) {
  // A deletion takes over the status line. Returning here also leaves the other lists unrecorded
  // in left_out_told, so a later push can still explain them.
  if (!outcome.deleted.empty()) {
    StatusText gone;
    for (const relay::RelayPushOutcome::LeftOut& item : outcome.deleted) {
      if (!gone.text.empty()) gone.add(" ");
      gone.name(message_name(item.name.value_or(item.id)))
          .add(
              " was deleted by another Ferrylo process before it could be shared; it is no longer "
              "stored on this device.");
    }
    set_status(app, std::move(gone), StatusTone::Error);
    return;
  }
  StatusText told;
  bool own_left_out = false;
  for (const relay::RelayPushOutcome::LeftOut& item : outcome.left_out) {
    // Set before the first_time check: an item explained earlier must still turn the result into
    // `kept_locally`.
    own_left_out = true;
    if (!first_time(app, item.id)) continue;
    told.add(
        fmt::format(" Left out of the relay push: its record does not fit the {} KB push body.",
                    relay::PUSH_BODY_CAP / 1024));
  }
  for (const relay::RelayPushOutcome::LeftOut& item : outcome.unsent) {
    const bool own = passed(outcome, item.id);
    // Only an id listed in outcome.passed counts as the action's own here; another item's trouble
    // adds a note but leaves `done` standing.
    own_left_out = own_left_out || own;
    if (!first_time(app, item.id)) continue;
    if (own) {
      told.add(" Left out");
    } else {
      told.add(" ").name(message_name(item.name.value_or(item.id))).add(" is left out");
    }
    told.add(fmt::format(" of the relay push: {}.", item.reason));
  }
  // Not shared, whether or not it was said before: never reported as synced.
  if (own_left_out) {
    set_status(app, std::move(kept_locally.add(told)), StatusTone::Warning);
  } else if (!told.text.empty()) {
    set_status(app, std::move(done.add(told)), StatusTone::Warning);
  } else {
    set_status(app, std::move(done), StatusTone::Success);
  }
}

}  // namespace ferrylo::tui
