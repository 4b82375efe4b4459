#pragma once

#include <vector>

#include "cli/failure_notes.h"
#include "relay/context.h"
#include "relay/push.h"
#include "storage/item_view.h"
#include "storage/pairing_record.h"
#include "util/error.h"

namespace ferrylo::cli {

// The push that ends a send which registered before it stored its items: the snapshot when
// another device is registered (`paired`), else the lines that say the items stay here. A
// failure gets `stored`'s sentence; once through, Ctrl+C has nothing left to report, and the
// records left out that the send was not about are warned of.
Result<relay::RelayPushOutcome> push_stored(const relay::CliContext& ctx,
                                            const storage::PairingRecord& pairing, bool paired,
                                            const std::vector<storage::ItemView>& items,
                                            StoredSoFar& stored);

}  // namespace ferrylo::cli
