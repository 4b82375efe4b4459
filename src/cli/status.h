#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/enums.h"
#include "relay/answer_records.h"
#include "relay/context.h"
#include "storage/item_view.h"
#include "storage/pairing_record.h"
#include "util/error.h"
#include "util/json_writer.h"

namespace ferrylo::cli {

// What `status`, `status --watch` and the dashboard show, built whole for every view.
struct StatusSnapshot {
  storage::PairingRecord pairing;
  std::vector<storage::ItemView> items;  // newest first, at most 500
  std::string api_base;
  std::string data_dir;
  std::optional<relay::PairStatus> remote;  // none when registration failed
  std::string remote_error;                 // then why it failed
  bool storage_fallback = false;
  std::string storage_fallback_reason;  // the primary profile's error
  model::TransportMode transport_mode = model::TransportMode::Auto;
};

struct StatusLoad {
  // The views count and list the items; a note's text is read only by whoever shows it, so a
  // view costs the same whatever the notes hold.
  storage::NoteText notes = storage::NoteText::Leave;
  // Asked when the registration was cancelled: whether that ends the snapshot, or only leaves
  // `remote` empty as any other failure does.
  std::function<bool()> cancel_ends = [] { return true; };
};

// Reads the pairing record and the local items, then registers; a failed registration only
// leaves `remote` empty, with its error in `remote_error`.
Result<StatusSnapshot> load_status_snapshot(const relay::CliContext& ctx,
                                            const StatusLoad& how = {});
void print_status(const StatusSnapshot& snapshot);
// The status object; `remote_error` holds why `remote` is null (null when it is not).
util::JsonValue status_json(const StatusSnapshot& snapshot);

}  // namespace ferrylo::cli
