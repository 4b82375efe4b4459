/*
 * Pushes a send's snapshot or, with no other device registered, says that its items stay here;
 * both ways end in the same warning step.
 */
#include "cli/push_stored.h"

namespace ferrylo::cli {

Result<relay::RelayPushOutcome> push_stored(const relay::CliContext& ctx,
                                            const storage::PairingRecord& pairing, bool paired,
                                            const std::vector<storage::ItemView>& items,
                                            StoredSoFar& stored) {
  relay::RelayPushOutcome outcome;
  if (paired) {
    auto pushed = relay::push_registered_snapshot(ctx, pairing, items);
    if (!pushed) return util::fail(stored.note(std::move(pushed).error()));
    outcome = std::move(*pushed);
  } else {
    relay::print_saved_locally(ctx);
  }
  // Kept below the failure return, which still takes its sentence from `stored`.
  stored.done();
  relay::warn_unsent(outcome);
  return outcome;
}

}  // namespace ferrylo::cli
