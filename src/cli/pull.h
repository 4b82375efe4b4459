#pragma once

#include <string>
#include <vector>

#include "relay/context.h"
#include "storage/item_view.h"
#include "util/error.h"

namespace ferrylo::cli {

// What one pass over the relay's list changed, in the order it was handled.
struct PullOutcome {
  std::vector<storage::ItemView> imported;
  std::vector<std::string> deleted_ids;
};

// Registers, fetches the relay's list and applies it: a deletion of a stored item removes it,
// an id already stored is skipped (a pull never changes a stored item), an image or file without
// inline bytes is downloaded in chunks, every other item is stored from its inline text or
// bytes. Whether an id is stored is asked of the whole items table, once for every relay item
// before the first is handled. The first item that fails ends the pass; earlier ones stay.
// The pull command and the dashboard's pull both run this.
Result<PullOutcome> pull_relay_items(const relay::CliContext& ctx);

}  // namespace ferrylo::cli
