#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/payloads.h"
#include "model/stored_item.h"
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
  // An item named in a report: its id and name, and for one that could not go out, why.
  struct LeftOut {
    std::string id;
    std::optional<std::string> name;
    std::string reason;
    bool operator==(const LeftOut&) const = default;
  };
  // The items the push was started for whose records the size cap left out of the body, in
  // the order passed: the other devices do not get them, though they stay stored here.
  std::vector<LeftOut> left_out;
  // The items the push was started for that another process deleted before they went out.
  std::vector<LeftOut> deleted;
  // Every record, whether the push was started for it or not, left out because what it needs
  // could not be had now: its bytes could not be sent to the relay, or its note file cannot be
  // read. The next push tries again; the rest went out.
  std::vector<LeftOut> unsent;
  std::vector<std::string> passed;  // the ids the push was started for

  bool operator==(const RelayPushOutcome&) const = default;
};

// {"remote_paired": .., "snapshot_pushed": ..}
util::JsonValue relay_outcome_json(const RelayPushOutcome& outcome);

// Success when every item the push was started for went out; else the error that the command
// ends with, naming the item that was deleted meanwhile, did not fit or could not be sent, or
// how many of how many.
Status left_out_failure(const RelayPushOutcome& outcome);

// The records that could not go out although the push was not started for them, one line each
// ("Item {} was left out of the relay push: {why}."): the command still succeeds, as its own
// items went out.
std::vector<std::string> unsent_notes(const RelayPushOutcome& outcome);
// unsent_notes as "[warn]" lines on standard error.
void warn_unsent(const RelayPushOutcome& outcome);

// The items the push was started for that did not go out, with why, for a JSON result.
util::JsonValue not_shared_json(const RelayPushOutcome& outcome);

// Registers this device; when another one is registered, posts the snapshot, first sending to
// the relay the bytes of every image and file record it lists that the relay is not known to
// hold (see push_registered_snapshot). Prints the two "[info]" lines or "[ok] relay session
// updated." unless in JSON mode. `items` are the items the push was started for, all stored.
Result<RelayPushOutcome> push_relay_snapshot(const CliContext& context,
                                             const std::vector<storage::ItemView>& items);

// The two halves of push_relay_snapshot, for a caller that sends blobs in between. The first
// registers and tells whether another device is registered; it prints nothing, since a caller
// that has not stored its items yet must not say they are saved.
Result<bool> register_for_push(const CliContext& context, const storage::PairingRecord& pairing);
// The two "[info]" lines of a push that found no other device (unless in JSON mode).
void print_saved_locally(const CliContext& context);
// The second posts the snapshot, as push_relay_snapshot does after registering. An image or
// file record without inline bytes is listed only when the relay holds its bytes complete at its
// update time: known from an earlier upload or status probe of this session, else sent now,
// once the record has a place in the body; one whose bytes cannot be sent now is left out of
// the body and named in `unsent`. Ctrl+C during an upload ends the push with the cancellation.
Result<RelayPushOutcome> push_registered_snapshot(const CliContext& context,
                                                  const storage::PairingRecord& pairing,
                                                  const std::vector<storage::ItemView>& items);

// Sends `file` to the relay as the bytes of the record `view` describes, unless the relay
// is known to hold them at the view's update time, and records that it holds them once the
// upload is through. For a caller that sends an item's bytes before its row is written.
Status send_record_bytes(const CliContext& context, const storage::PairingRecord& pairing,
                         const storage::ItemView& view, const std::filesystem::path& file);

// A record not stored yet, whose bytes are in `file`.
struct PlannedRecord {
  model::StoredItem item;
  std::filesystem::path file;
};
// The positions in `records` of those whose bytes the relay must hold before a push lists them,
// were they the newest records: the image and file records the body takes without inline bytes.
// For a caller that sends the bytes before it stores the rows, so that it sends only what the
// push will list. Records of one id count once, as the last of them.
Result<std::vector<size_t>> records_needing_bytes(std::string_view token,
                                                  std::string_view device_id,
                                                  const std::vector<PlannedRecord>& records);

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
  // Asked once the payload, as it will be sent, has a place in the body: makes sure that what
  // the record needs is there (an image's or file's bytes on the relay) and gives false to
  // leave the record out after all. An error fails the selection.
  std::function<Result<bool>(const model::RelayItemPayload& payload)> admit;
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
