#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "model/payloads.h"
#include "relay/context.h"
#include "storage/pairing_record.h"
#include "util/error.h"
#include "util/time.h"

// What the relay lists now, id by id: the version of each item a push must not hide. A relay may
// keep the last record of an id that a push lists, whatever its time, so a push that published a
// device's stale record over a newer one (a deletion it has not pulled yet) would undo it.
namespace ferrylo::relay {

struct ListedVersion {
  util::UtcTime updated_at;
  bool deleted = false;
};

// Of two versions of one item, whether `a` outranks `b`: the later one, and at one time the
// deletion, as a pull applies them.
bool outranks(const ListedVersion& a, const ListedVersion& b);

class RelayListing {
 public:
  // Keeps the version that outranks the others where the relay lists an id more than once.
  void add(std::string id, ListedVersion version);

  // The version the relay lists for `id`, if any.
  const ListedVersion* find(std::string_view id) const;
  // Whether the relay lists a version of `id` that outranks `version`: publishing `version`
  // would hide it.
  bool outranked(std::string_view id, const ListedVersion& version) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, ListedVersion, Hash, std::equal_to<>> versions_;
};

// Reads the relay's list for this device's session (one GET, no retry), keeping of each readable
// record its id, time and whether it is a deletion, and takes the latest of those times into the
// device's clock (storage::observe_time), so that a change made here next is stamped after them.
// Records that do not read are left out.
Result<RelayListing> read_relay_listing(const CliContext& context,
                                        const storage::PairingRecord& pairing);

}  // namespace ferrylo::relay
