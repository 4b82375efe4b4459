#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/payloads.h"
#include "relay/context.h"
#include "relay/push_body.h"
#include "storage/item_view.h"
#include "storage/pairing_record.h"
#include "util/error.h"
#include "util/json_writer.h"

// The snapshot push: the local items, newest first, and a tombstone per logged deletion, in
// one size-capped body, after the blobs of the items the push was started for.
namespace ferrylo::relay {

// Largest recorded size of an image whose bytes may travel inline.
inline constexpr int64_t INLINE_IMAGE_LIMIT = 131'072;
// Characters of Base64 that one push body may carry in all.
inline constexpr uint64_t INLINE_BUDGET = 196'608;
// Largest compact body.
inline constexpr uint64_t PUSH_BODY_CAP = 491'520;

// Both false: no other device is registered and nothing was sent; both true after a push.
struct RelayPushOutcome {
  bool remote_paired = false;
  bool snapshot_pushed = false;
  // The items the push was started for whose records the size cap left out of the body, in
  // the order passed: the other devices do not get them, though they stay stored here.
  struct LeftOut {
    std::string id;
    std::optional<std::string> name;
    bool operator==(const LeftOut&) const = default;
  };
  std::vector<LeftOut> left_out;
  // The items the push was started for that another process deleted before they went out.
  std::vector<LeftOut> deleted;
  size_t passed = 0;  // how many items the push was started for

  bool operator==(const RelayPushOutcome&) const = default;
};

// {"remote_paired": .., "snapshot_pushed": ..}
util::JsonValue relay_outcome_json(const RelayPushOutcome& outcome);

// Success when every item the push was started for went out; else the error that the command
// ends with, naming the item that was deleted meanwhile or did not fit, or how many of how many.
Status left_out_failure(const RelayPushOutcome& outcome);

// Registers this device; when another one is registered, uploads the blob of each image and
// file among `items` (in order, stopping at the first error) and posts the snapshot. Prints
// the two "[info]" lines or "[ok] relay session updated." unless in JSON mode.
Result<RelayPushOutcome> push_relay_snapshot(const CliContext& context,
                                             const std::vector<storage::ItemView>& items);

// The two halves of push_relay_snapshot, for a caller that sends blobs in between. The first
// registers and tells whether another device is registered, printing the "[info]" lines when
// none is (unless in JSON mode).
Result<bool> register_for_push(const CliContext& context, const storage::PairingRecord& pairing);
// The second uploads the blob of each image and file among `items` whose id is not in
// `uploaded` and posts the snapshot, as push_relay_snapshot does after registering.
Result<RelayPushOutcome> push_registered_snapshot(const CliContext& context,
                                                  const storage::PairingRecord& pairing,
                                                  const std::vector<storage::ItemView>& items,
                                                  const std::vector<std::string>& uploaded);

// The payloads chosen for one push, in order, and the exact length of their body.
struct PushSelection {
  std::vector<model::RelayItemPayload> items;
  uint64_t body_len = 0;
};

// One payload offered to the selection. `load`, when set, fills in what the payload carries
// from files (a note's text, an image's inline bytes) just before it is measured, so only one
// file's content is held at a time; it is told the inline budget left, so an image whose
// Base64 text could not fit is not read. It gives false when the item turns out to be gone
// (deleted by another process since it was listed), which skips it; an error of `load` fails
// the selection.
struct PushCandidate {
  model::RelayItemPayload payload;
  std::function<Result<bool>(model::RelayItemPayload& payload, uint64_t budget_left)> load;
  // Bytes that `load` adds to the payload's record at the least (a note's file length): a
  // candidate that could not fit the room left even so is skipped without being loaded.
  uint64_t load_adds_at_least = 0;
};

// Takes the candidates in order while the body stays within PUSH_BODY_CAP and the inline
// Base64 within INLINE_BUDGET: a candidate whose bytes do not fit the budget goes without
// them, one that overflows the cap goes without them or is skipped, and later, smaller ones
// may still be taken. Fails only when a payload cannot be measured.
Result<PushSelection> select_push_payloads(std::string_view token, std::string_view device_id,
                                           std::vector<PushCandidate> candidates);
// Candidates made one at a time (none: no more). `body_full` tells that the body has no room left
// for even the shortest payload: from then on only candidates that read a file are still
// looked at, so a source may stop making the others (a long delete log is then no longer read).
using CandidateSource = std::function<Result<std::optional<PushCandidate>>(bool body_full)>;
// The same over candidates made one at a time by `next`, so that a long delete log never sits
// in memory as payloads. An error of `next` fails the selection.
Result<PushSelection> select_push_payloads(std::string_view token, std::string_view device_id,
                                           const CandidateSource& next);

}  // namespace ferrylo::relay
