/*
 * Finishes a send in two steps: the snapshot push, made only when another device is registered,
 * and then the terminal report. push_stored returns before the report when the push fails.
 */
#include "cli/push_report.h"

#include <cstdio>

#include "console/color.h"
#include "console/print.h"
#include "console/terminal_text.h"

namespace ferrylo::cli {

void report_push(const relay::CliContext& ctx, const relay::RelayPushOutcome& outcome) {
  // JSON mode silences only these standard output lines; the warnings below still go to standard
  // error.
  if (!ctx.json) {
    if (!outcome.remote_paired) {
      console::print_info_line("no remote device is paired yet, so this is saved locally for now.");
      console::print_info_line(
          "Open Ferrylo on your phone or browser, then run 'ferrylo-cli pull' there later.");
    } else if (outcome.snapshot_pushed) {
      console::print_line(console::tag_ok() + " relay session updated.");
    }
  }
  const auto notes = relay::unsent_notes(outcome);
  if (notes.empty()) return;
  // Flushing first keeps buffered output ahead of the warnings when both streams share a terminal.
  console::flush_stdout();
  for (const auto& note : notes) {
    std::fprintf(stderr, "%s\n",
                 console::console_text("[warn] " + note, platform::StdStream::Error).c_str());
  }
  std::fflush(stderr);
}

Result<relay::RelayPushOutcome> push_stored(const relay::CliContext& ctx,
                                            const storage::PairingRecord& pairing, bool paired,
                                            const std::vector<storage::ItemView>& items,
                                            StoredSoFar& stored) {
  relay::RelayPushOutcome outcome;
  if (paired) {
    auto pushed = relay::push_registered_snapshot(ctx, pairing, items);
    if (!pushed) return util::fail(stored.note(std::move(pushed).error()));
    outcome = std::move(*pushed);
  }
  // Must stay below the failure return, which still takes its sentence from `stored`.
  stored.done();
  report_push(ctx, outcome);
  return outcome;
}

}  // namespace ferrylo::cli
