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

void report_published(TuiApp& app, const relay::RelayPushOutcome& outcome, std::string done,
                      std::string kept_locally) {
  if (!outcome.deleted.empty()) {
    set_status(app, relay::left_out_failure(outcome).error().text(), StatusTone::Error);
    return;
  }
  // What the push left out, each named by its id first, where a narrow status line still shows
  // it.
  std::string told;
  bool own_left_out = false;
  for (const relay::RelayPushOutcome::LeftOut& item : outcome.left_out) {
    own_left_out = true;
    if (!first_time(app, item.id)) continue;
    told += fmt::format(
        " Item {} is left out of the relay push: its record does not fit the {} KB push body.",
        item.id, relay::PUSH_BODY_CAP / 1024);
  }
  for (const relay::RelayPushOutcome::LeftOut& item : outcome.superseded) {
    own_left_out = true;
    told += fmt::format(" Item {} was not shared: {}.", item.id, item.reason);
  }
  for (const relay::RelayPushOutcome::LeftOut& item : outcome.unsent) {
    own_left_out = own_left_out || passed(outcome, item.id);
    if (!first_time(app, item.id)) continue;
    told += fmt::format(" Item {} is left out of the relay push: {}.", item.id, item.reason);
  }
  // Not shared, whether or not it was said before: never reported as synced.
  if (own_left_out) {
    set_status(app, kept_locally + told, StatusTone::Warning);
  } else if (!told.empty()) {
    set_status(app, done + told, StatusTone::Warning);
  } else {
    set_status(app, std::move(done), StatusTone::Success);
  }
}

}  // namespace ferrylo::tui
