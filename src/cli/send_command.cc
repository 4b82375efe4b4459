#include <fmt/format.h>

#include <chrono>

#include "cli/commands.h"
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

}  // namespace

Status run_send(const CliContext& ctx, const std::vector<std::string>& files) {
  const auto started = std::chrono::steady_clock::now();
  TRY_ASSIGN(const std::vector<storage::ItemView> sent,
             storage::import_send_paths(*ctx.storage, files));

  TRY_ASSIGN(relay::RelayPushOutcome outcome, relay::push_relay_snapshot(ctx, sent));
  // The items stay stored, but the other devices will not see what did not fit.
  TRY_STATUS(relay::left_out_failure(outcome));

  if (ctx.json) {
    util::JsonValue items = util::JsonValue::array();
    for (const auto& view : sent) items.push_back(console::item_summary_json(view));
    return console::print_json_line({{"item_count", sent.size()},
                                     {"items", std::move(items)},
                                     {"ok", true},
                                     {"relay", relay::relay_outcome_json(outcome)}});
  }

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
  return {};
}

}  // namespace ferrylo::cli
