#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/context.h"
#include "relay/download.h"
#include "storage/item_view.h"
#include "util/error.h"
#include "util/json_writer.h"

namespace ferrylo::cli {

// A new relay item that could not be fetched: not stored, so the next pull tries it again.
struct FailedItem {
  std::string id;  // empty when the relay's record of it has none that can be read
  std::optional<std::string> name;
  relay::ItemFetchFailure failure;
  size_t position = 0;  // in the relay's list, from 0
};

// Why an item whose record does not read was not fetched.
inline constexpr std::string_view UNREADABLE_RECORD_TEXT =
    "the relay's record of it cannot be read";

// What one pass over the relay's list changed, in the order it was handled.
struct PullOutcome {
  // The summaries of what arrived, as compact JSON texts: all that is shown of them, far smaller
  // than their views and than the summaries as generic values.
  std::vector<std::string> imported;
  std::vector<std::string> deleted_ids;
  std::vector<FailedItem> failed;
  // Unreadable records beyond those listed in `failed`.
  size_t unlisted_unreadable = 0;
};

// Registers, fetches the relay's list and applies it: a deletion of a stored item removes it
// unless it is older than the stored version, an id already stored is skipped (a pull never
// changes a stored item), and so is a record no newer than this device's latest deletion of its
// id (a deletion wins over records no newer than it, a newer record over the deletion), asked
// again under the write lock when the record is stored; an image or file without
// inline bytes is downloaded in chunks, every other item is stored from its inline text or
// bytes; a record that cannot be read is listed in `failed` too. Whether an id is stored is asked
// of the whole items table, once for every relay item before the first is handled. An item that
// cannot be fetched (the relay lacks its bytes, they do not match, an answer is bad) is listed in
// `failed` and the pass goes on; a failure of the relay's list itself or of the store ends the
// pass, and what was handled before stays. So does a cancel: Ctrl+C stops the pass at the item in
// flight, whose partial file is removed, and no later item is looked at. The pull command and the
// dashboard's pull both run this.
Result<PullOutcome> pull_relay_items(const relay::CliContext& ctx);
// The same, keeping in `outcome` what was done also when the pass ends with an error.
Status pull_relay_items(const relay::CliContext& ctx, PullOutcome& outcome);

// The warning about one failed item: its name and id, and why; for bytes that the relay lacks,
// that a device that has them sends them again at its next push (a push of this program asks
// the relay again about bytes it lists, and sends those the relay lost), and that a later pull
// fetches it then.
std::string failed_item_warning(const FailedItem& item);

// Success when nothing failed; else the error the pull ends with: how many of the new items
// could not be fetched.
Status pull_failures(const PullOutcome& outcome);

}  // namespace ferrylo::cli
