#pragma once

#include "relay/answer_records.h"
#include "relay/context.h"
#include "storage/pairing_record.h"
#include "util/error.h"

namespace ferrylo::relay {

// The relay's current item list for this device's session: one GET, no retry. With `take`, each
// readable record goes to it while the answer is read; a failure of `take` is returned as it
// is, not as an unreadable answer.
Result<RelayPullResponse> fetch_relay_pull(const CliContext& context,
                                           const storage::PairingRecord& pairing,
                                           const PullRecordSink& take = {});

}  // namespace ferrylo::relay
