#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "storage/connection.h"
#include "util/error.h"
#include "util/time.h"

// The times this device puts on what it changes (a new or re-sent item, a change of intent, a
// deletion). Devices order the versions of an item by these times alone, so a change made here
// must outrank every version this device has seen, whatever its own clock says: a stamp is never
// earlier than the latest time the device has seen from others (a high-water mark kept in the
// store) nor than its own last stamp, and it follows the relay's clock where the relay tells it
// (the Date of its answers) and the local clock differs from it. Its own last stamp is kept by
// the local clock, so that once the relay's clock is learned, stamps made before by a clock
// that was off (a send before pairing) do not carry the later ones with them; a version of
// its own is kept in order by the row it changes.
namespace ferrylo::storage {

// A time seen further ahead of the device's now than this is not taken into the high-water mark:
// a single peer whose clock is years ahead would otherwise carry every later stamp of this
// device there. Clocks apart by hours are still followed.
inline constexpr std::chrono::hours MOST_AHEAD_SEEN{24};
// A relay clock within this of the local one counts as the same: its Date has whole seconds,
// and the answer takes a moment to arrive.
inline constexpr std::chrono::milliseconds RELAY_CLOCK_TOLERANCE{1200};
// Between two stamps where the clock alone would give the same or an earlier time.
inline constexpr std::chrono::microseconds STAMP_STEP{1};

// The local clock moved by the relay's offset as last learned; the local clock when none is known.
Result<util::UtcTime> device_now(Connection& db);

// A stamp for a change this device makes now, recorded as the new high-water mark: `planned`
// when one was chosen earlier and no time seen since lies after it (nor `at_least`), else the
// device's now, raised to after the mark and to `at_least`. Only the changes of one plan (the
// files of one send) share a stamp. The caller holds the store's write lock, so stamps of
// several processes do not interleave.
Result<util::UtcTime> stamp_change(Connection::Guard& db,
                                   std::optional<util::UtcTime> at_least = std::nullopt,
                                   std::optional<util::UtcTime> planned = std::nullopt);
Result<util::UtcTime> stamp_change(Connection& db,
                                   std::optional<util::UtcTime> at_least = std::nullopt,
                                   std::optional<util::UtcTime> planned = std::nullopt);

// The stamp stamp_change would give now, without recording it: a time to plan changes by before
// taking the store's write lock.
Result<util::UtcTime> next_stamp(Connection& db);

// Takes a time read from the relay or a peer into the high-water mark, unless it lies more than
// MOST_AHEAD_SEEN past the device's now.
Status observe_time(Connection& db, util::UtcTime seen);

// Whether a record read from the relay is this device's own version coming back: made here
// (`record_device` is `own_device`), and the store holds it or a later one (a row at its time
// or after, or, for a deletion, a deletion logged at its time or after). Its time tells nothing
// of the others' clocks, and is left out of what is seen.
Result<bool> is_own_version(Connection& db, std::string_view own_device,
                            std::string_view record_device, std::string_view item_id,
                            util::UtcTime updated_at, bool deleted);

// The latest time among the records one read of the relay gives, leaving out this device's own
// versions coming back (is_own_version); observe() takes it in as observe_time does.
class LatestSeen {
 public:
  LatestSeen(Connection& db, std::string_view own_device) : db_(db), own_device_(own_device) {}
  Status offer(std::string_view record_device, std::string_view item_id, util::UtcTime updated_at,
               bool deleted);
  Status observe() const;

 private:
  Connection& db_;
  std::string_view own_device_;
  std::optional<util::UtcTime> latest_;
};

// Learns the relay's clock from the Date of an answer received at local time `received` (taken
// as the start of the second it names): its offset from the local clock, or none within
// RELAY_CLOCK_TOLERANCE. Kept in the store, so a command stamps by it before its own first
// answer.
Status observe_relay_clock(Connection& db, util::UtcTime relay_date, util::UtcTime received);

// `t` moved by `delta` nanoseconds.
util::UtcTime add_nanos(util::UtcTime t, int64_t delta);

}  // namespace ferrylo::storage
