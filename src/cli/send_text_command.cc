#include <fmt/format.h>

#include <chrono>

#include "cli/commands.h"
#include "cli/failure_notes.h"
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

  StoredSoFar stored;
  auto saved = storage::save_text_note(*ctx.storage, shared);
  if (!saved) return util::fail(stored.note(std::move(saved).error()));
  const storage::ItemView view = std::move(*saved);
  // Every later push carries the local notes, so the next send that reaches the relay shares
  // this one too; sending it again would store it twice.
  stored.set(
      "The note stays stored on this device; the next send that reaches the relay shares it too.");
  auto pushed = relay::push_relay_snapshot(ctx, {view});
  if (!pushed) return util::fail(stored.note(std::move(pushed).error()));
  stored.done();
  const relay::RelayPushOutcome& outcome = *pushed;
  relay::warn_unsent(outcome);
  // The note stays stored, but the other devices will not see it if it did not go out.
  const Status went_out = relay::left_out_failure(outcome);

  if (ctx.json) {
    util::JsonValue result{{"item", console::item_summary_json(view)},
                           {"ok", went_out.has_value()},
                           {"relay", relay::relay_outcome_json(outcome)}};
    if (!went_out) result["not_shared"] = relay::not_shared_json(outcome);
    TRY_STATUS(console::print_json_line(result));
    return went_out;
  }
  TRY_STATUS(went_out);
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
