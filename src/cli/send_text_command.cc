#include <fmt/format.h>

#include <chrono>

#include "cli/commands.h"
#include "cli/error_hints.h"
#include "cli/text_input.h"
#include "console/format.h"
#include "console/item_summary.h"
#include "console/print.h"
#include "relay/push.h"
#include "storage/item_writes.h"
#include "storage/storage.h"

namespace ferrylo::cli {

Status run_send_text(const CliContext& ctx, const std::optional<std::string>& text) {
  TRY_ASSIGN(std::string shared, read_share_text(text));
  const auto started = std::chrono::steady_clock::now();
  const size_t lines = count_lines(shared);
  const size_t characters = count_characters(shared);

  TRY_ASSIGN(storage::ItemView view, storage::save_text_note(*ctx.storage, shared));
  auto pushed = relay::push_relay_snapshot(ctx, {view});
  if (!pushed) {
    // Every later push carries the local notes, so the next send that reaches the relay shares
    // this one too; sending it again would store it twice.
    return util::fail(kept_on_device(std::move(pushed).error(),
                                     "The note stays stored on this device; the next send that "
                                     "reaches the relay shares it too."));
  }
  const relay::RelayPushOutcome& outcome = *pushed;
  // The items stay stored, but the other devices will not see what did not fit.
  TRY_STATUS(relay::left_out_failure(outcome));

  if (ctx.json) {
    return console::print_json_line({{"item", console::item_summary_json(view)},
                                     {"ok", true},
                                     {"relay", relay::relay_outcome_json(outcome)}});
  }
  const auto elapsed = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count());
  console::print_ok_block("Text shared", {{"Item ID", view.id},
                                          {"Lines", fmt::format("{}", lines)},
                                          {"Characters", fmt::format("{}", characters)},
                                          {"Finished in", console::format_elapsed(elapsed)}});
  return {};
}

}  // namespace ferrylo::cli
