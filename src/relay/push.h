#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/payloads.h"
#include "model/stored_item.h"
#include "relay/context.h"
#include "relay/held_blobs.h"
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
  // The items the push was started for whose change did not go out because the relay lists a
  // version of them that outranks it (a later change, or a deletion), made on another device:
  // publishing it would hide that version.
  std::vector<LeftOut> superseded;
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

// The items the push was started for that did not go out, with why, for a JSON result.
util::JsonValue not_shared_json(const RelayPushOutcome& outcome);

// Registers this device; when another one is registered, posts the snapshot, first sending to
// the relay the bytes of every image and file record it lists that the relay is not known to
// hold (see push_registered_snapshot). Alone on the relay, the outcome's flags are both false.
// `items` are the items the push was started for, all stored. Prints nothing.
Result<RelayPushOutcome> push_relay_snapshot(const CliContext& context,
                                             const std::vector<storage::ItemView>& items);

// The two halves of push_relay_snapshot, for a caller that sends blobs in between. The first
// registers and tells whether another device is registered.
Result<bool> register_for_push(const CliContext& context, const storage::PairingRecord& pairing);
// The second posts the snapshot, as push_relay_snapshot does after registering. The records go
// newest first, one per id (its newest version), while they fit the body:
// - a record is left out when the relay lists a version of its item that outranks it (a later
//   record, or a deletion at least as late), which it would hide; so is a tombstone older than
//   the item as stored here (it came back after the deletion);
// - a note goes with its text, a small image with its bytes inline when they fit;
// - an image or file record without inline bytes goes only with its bytes on the relay (see
//   HeldBlobs::ensure, doubted where the relay lists no version of the item or its deletion);
//   one whose bytes cannot be had now is left out and named in `unsent`.
// In that order: the relay is asked about one blob it is known to hold (HeldBlobs::spot_check;
// where it lost it, each record's bytes are asked about); the records are chosen and read; the
// relay's list is read, the records it outranks dropped and their room filled; the bytes are
// made sure of. Where that asked the relay about bytes, sent them or waited for another process
// that sends them, the list is read again just before the post, and what it now outranks is
// dropped too. Items the push was started for that are dropped so are named in `superseded`.
// Ctrl+C during an upload ends the push with the cancellation.
Result<RelayPushOutcome> push_registered_snapshot(const CliContext& context,
                                                  const storage::PairingRecord& pairing,
                                                  const std::vector<storage::ItemView>& items);

// Sends `file` to the relay as the bytes of the record `view` describes, unless the relay
// holds them (HeldBlobs::ensure, by what its list says of the item: Nothing for a new id). What
// is known of them is asked about, never taken on trust: for a caller that sends an item's
// bytes before its row is written.
Status send_record_bytes(const CliContext& context, const storage::PairingRecord& pairing,
                         const storage::ItemView& view, const std::filesystem::path& file,
                         ListedAs listed);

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

// The payloads, made ready, that one body takes in order (see PushBody), and its length.
struct PushSelection {
  std::vector<model::RelayItemPayload> items;
  uint64_t body_len = 0;
};
Result<PushSelection> select_push_payloads(std::string_view token, std::string_view device_id,
                                           std::vector<model::RelayItemPayload> payloads);

}  // namespace ferrylo::relay
