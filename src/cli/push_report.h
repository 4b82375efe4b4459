#pragma once

#include <vector>

#include "cli/error_hints.h"
#include "relay/context.h"
#include "relay/push.h"
#include "storage/item_view.h"
#include "storage/pairing_record.h"
#include "util/error.h"

namespace ferrylo::cli {

// What a push that went through says on the terminal: the two "[info]" lines when no other
// device is registered, or "[ok] relay session updated." (neither in JSON mode), then a "[warn]"
// line on standard error for each record left out that the push was not started for.
void report_push(const relay::CliContext& ctx, const relay::RelayPushOutcome& outcome);

// The push that ends a send which registered before it stored its items: the snapshot when
// another device is registered (`paired`), reported as report_push does. A failure gets
// `stored`'s sentence; once through, Ctrl+C has nothing left to report.
Result<relay::RelayPushOutcome> push_stored(const relay::CliContext& ctx,
                                            const storage::PairingRecord& pairing, bool paired,
                                            const std::vector<storage::ItemView>& items,
                                            StoredSoFar& stored);

}  // namespace ferrylo::cli
