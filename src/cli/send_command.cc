#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "cli/commands.h"
#include "cli/failure_notes.h"
#include "console/color.h"
#include "console/format.h"
#include "console/item_summary.h"
#include "console/print.h"
#include "console/text.h"
#include "relay/push.h"
#include "storage/import.h"
#include "storage/storage.h"

namespace ferrylo::cli {
namespace {

uint64_t elapsed_seconds(std::chrono::steady_clock::time_point started) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count());
}

// One line per path that was not read, with the reason, on standard error; the paths are the
// user's own but may hold any byte.
void warn_skipped(const std::vector<storage::SkippedSource>& skipped) {
  if (skipped.empty()) return;
  console::flush_stdout();
  for (const auto& s : skipped) {
    std::fprintf(
        stderr, "%s\n",
        console::console_text(fmt::format("[warn] Skipped '{}': {}", s.path, s.reason)).c_str());
  }
  std::fflush(stderr);
}

Status not_sent_failure(size_t skipped, size_t paths) {
  return util::fail_message(fmt::format("{} of {} file{} {} not sent.", skipped, paths,
                                        paths == 1 ? "" : "s", skipped == 1 ? "was" : "were"));
}

std::string kept_text(size_t sent) {
  return sent == 1 ? "The file stays stored on this device; run the same send again to share it."
                   : fmt::format(
                         "The {} files stay stored on this device; run the same send again to "
                         "share them.",
                         sent);
}

}  // namespace

Status run_send(const CliContext& ctx, const std::vector<std::string>& files) {
  const auto started = std::chrono::steady_clock::now();
  TRY_ASSIGN(const storage::ImportedFiles imported,
             storage::import_send_paths(*ctx.storage, files));
  const std::vector<storage::ItemView>& sent = imported.views;
  // A path that was not read is named, and the command fails for it after sending the rest.
  warn_skipped(imported.skipped);
  if (sent.empty()) return not_sent_failure(imported.skipped.size(), files.size());

  auto pushed = relay::push_relay_snapshot(ctx, sent);
  if (!pushed) return util::fail(kept_on_device(std::move(pushed).error(), kept_text(sent.size())));
  const relay::RelayPushOutcome& outcome = *pushed;
  // The items stay stored, but the other devices will not see what did not fit.
  TRY_STATUS(relay::left_out_failure(outcome));

  if (ctx.json) {
    util::JsonValue items = util::JsonValue::array();
    for (const auto& view : sent) items.push_back(console::item_summary_json(view));
    util::JsonValue result{{"item_count", sent.size()},
                           {"items", std::move(items)},
                           {"ok", imported.skipped.empty()},
                           {"relay", relay::relay_outcome_json(outcome)}};
    if (!imported.skipped.empty()) {
      util::JsonValue not_sent = util::JsonValue::array();
      for (const auto& s : imported.skipped) {
        not_sent.push_back({{"path", s.path}, {"reason", s.reason}});
      }
      result["not_sent"] = std::move(not_sent);
    }
    TRY_STATUS(console::print_json_line(result));
  } else {
    uint64_t bytes = 0;
    for (const auto& view : sent) {
      if (view.size_bytes && *view.size_bytes > 0) bytes += static_cast<uint64_t>(*view.size_bytes);
    }
    console::print_ok_block("Items shared",
                            {{"Queued items", fmt::format("{}", sent.size())},
                             {"Approx bytes", console::format_bytes(bytes)},
                             {"Finished in", console::format_elapsed(elapsed_seconds(started))},
                             {"Remote session", outcome.remote_paired ? "live" : "local only"}});
    for (const auto& view : sent) {
      console::print_line(fmt::format("  {} {} {}", console::paint("1;36", ">"),
                                      console::pad_right(model::as_str(view.type), 7),
                                      console::console_text(console::item_display_name(view))));
    }
  }
  if (!imported.skipped.empty()) return not_sent_failure(imported.skipped.size(), files.size());
  return {};
}

}  // namespace ferrylo::cli
