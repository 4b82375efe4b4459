#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "relay/context.h"
#include "storage/item_view.h"
#include "storage/pairing_record.h"
#include "util/error.h"

// Making sure the relay holds the bytes of the records a push lists. What this device knows of
// the relay's blobs (storage/relay_blobs.h) is a hint that heals: it is asked about again once
// it is old, or when the relay's list gives cause to doubt it, and bytes the relay lost are sent
// again by the device that has them.
namespace ferrylo::relay {

// How long the relay's word that it holds an item's bytes is taken on trust. After that a push
// that lists the record asks again, at most HELD_RECHECKS_PER_PUSH records a push (so a push
// with nothing new stays a few requests, whatever the store holds), the newest first: bytes the
// relay lost with no sign in its list are sent again within about this time of pushes.
inline constexpr std::chrono::minutes HELD_TRUST{60};
inline constexpr size_t HELD_RECHECKS_PER_PUSH = 4;

// Why what the relay lacks could not be had: the relay did not report every chunk held once
// the upload was through (another upload of the item restarted it, say).
inline constexpr std::string_view UPLOAD_NOT_KEPT =
    "the relay does not report every chunk held after the upload";

// Why a push's record was not made sure of: while the push waited to send its bytes, another
// process of this device stored a newer version of the item (a send of it again), which that
// process makes sure of and pushes. Listing the older one could make a relay that keeps the
// last record take it, with bytes it holds only in part.
inline constexpr std::string_view NEWER_VERSION_STORED =
    "a newer version of it is stored on this device";

// What the relay's list says of an item whose bytes are to be held.
enum class ListedAs {
  Live,  // a live version: a peer may be fetching the bytes
  // No version, or only a deletion: the relay may have lost the bytes (it restarted, or aged
  // the item out), and no peer fetches them for what it lists. Another device that holds them
  // may have sent them since the list was read.
  Nothing,
  // An item this command makes now: no other device has its bytes.
  New,
};

// How a record whose bytes the relay confirmed within HELD_TRUST is made sure of.
enum class KnownHeld {
  Trusted,  // nothing is asked (a push, which lists every record it holds)
  // The relay is asked, as where the trust ran out: before the row of a version is written,
  // which no push may list before the relay holds its bytes (a re-send of held content).
  Asked,
};

// One push's (or send's) view of the relay's blobs.
class HeldBlobs {
 public:
  HeldBlobs(const CliContext& context, const storage::PairingRecord& pairing,
            KnownHeld known_held = KnownHeld::Trusted);

  // Makes sure the relay holds the bytes of the record `view` describes, which are in `file`.
  // Nothing to do when the relay confirmed holding them within HELD_TRUST (or the rechecks of
  // this push are spent) for this very record, unless the relay lists Nothing of the item, the
  // knowledge is KnownHeld::Asked, or an upload of this record begun here was never seen whole.
  // A push (KnownHeld::Trusted), whose `view` is a row it read, fails with NEWER_VERSION_STORED
  // where the row has moved on once it may send.
  // Otherwise, once no other process of this store sends the same bytes (it waits for one that
  // does; what that one confirmed is taken where the relay lists the item, and asked about where
  // it lists nothing):
  // - an upload of this record begun here and not seen whole is resumed: a relay that keeps one
  //   upload per record serves the record from the part it holds, though it may answer a first
  //   chunk from the whole bytes of another record of the item;
  // - otherwise, unless the item is New, it asks the relay for their first chunk, as a peer's
  //   download would, never a status probe, which a relay that keeps one upload per item takes
  //   for the start of another upload when the time differs (dropping a whole blob that another
  //   device sent under its own version since the list was read); served, the bytes are held;
  //   no answer (or a 5xx), they are taken as held where they were known to be and the relay
  //   lists the item, are sent where it lists nothing of the item and nothing was known, and
  //   otherwise that is the error (nothing is uploaded);
  // - else what is known of them is forgotten first (a run cut short claims nothing), they are
  //   sent (resuming what the relay holds at the record's time), and recorded held once the
  //   relay reports every chunk.
  Status ensure(const storage::ItemView& view, const std::filesystem::path& file, ListedAs listed);

  // One blob the relay is known to hold, asked about whatever its trust: the one confirmed
  // longest ago (over pushes, each in turn). A relay can lose bytes with no sign in its list: it
  // restarted after a push read the list, and that push listed the records again. Asked before
  // the push reads the list, so that nothing comes between that read and the post; judged once
  // it is read (settle).
  struct SpotCheck {
    std::string item_id;
    std::optional<bool> served;  // none: the relay could not tell
  };
  Result<std::optional<SpotCheck>> spot_check();
  // Where the relay no longer serves the bytes of an item, nothing known of this relay's blobs
  // is trusted any more, and each record is asked about when the push lists it: the relay lost
  // them (it lists the item live), or lost track of the item altogether (it lists nothing of it:
  // a restart, whose list holds only what was pushed since). Where it lists the item deleted
  // (`listed_deleted`), only that item is forgotten.
  Status settle(const SpotCheck& check, bool listed_deleted);

  // Whether `ensure` had to go past what is known here: it asked the relay, sent bytes, or
  // waited for another process that sends them. The relay's list may have changed meanwhile.
  bool looked_past_known() const { return looked_past_known_; }
  // How many times `ensure` found the relay without bytes it was known to hold: each time, what
  // is known of its other blobs is forgotten too (they may be gone the same way), so that each
  // is asked about when it is next made sure of.
  size_t known_found_lost() const { return known_found_lost_; }

  const std::string& session() const { return session_; }

 private:
  const CliContext& context_;
  const storage::PairingRecord& pairing_;
  std::string session_;
  KnownHeld known_held_;
  size_t rechecks_left_ = HELD_RECHECKS_PER_PUSH;
  bool looked_past_known_ = false;
  size_t known_found_lost_ = 0;
};

// Whether the relay serves the first chunk of the item's bytes now: a 2xx answer to the raw
// chunk route (its body is not read), not one of 400 to 499; none when it could not tell (no
// answer, a 5xx).
Result<bool> relay_serves_bytes(const CliContext& context, const storage::PairingRecord& pairing,
                                std::string_view item_id);

}  // namespace ferrylo::relay
