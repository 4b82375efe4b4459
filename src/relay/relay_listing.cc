/*
 * Reduces the records pulled from the relay to one version per id and passes their times to the
 * device's clock. read_relay_listing handles records one by one as the pull delivers them, and
 * outranks settles duplicates in whatever order they come. A failing step returns its error, not a
 * partial listing.
 */
#include "relay/relay_listing.h"

#include "relay/pull_list.h"
#include "storage/device_clock.h"
#include "storage/storage.h"

namespace ferrylo::relay {

bool outranks(const ListedVersion& a, const ListedVersion& b) {
  if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
  // Two equal versions do not outrank each other, so a version the relay already lists does not
  // block itself.
  return a.deleted && !b.deleted;
}

void RelayListing::add(std::string id, ListedVersion version) {
  const auto [at, added] = versions_.try_emplace(std::move(id), version);
  if (!added && outranks(version, at->second)) at->second = version;
}

const ListedVersion* RelayListing::find(std::string_view id) const {
  const auto at = versions_.find(id);
  return at == versions_.end() ? nullptr : &at->second;
}

bool RelayListing::outranked(std::string_view id, const ListedVersion& version) const {
  const ListedVersion* listed = find(id);
  return listed && outranks(*listed, version);
}

Result<RelayListing> read_relay_listing(const CliContext& context,
                                        const storage::PairingRecord& pairing) {
  RelayListing listing;
  storage::LatestSeen seen(*context.storage->db, pairing.device_id);
  TRY_STATUS(fetch_relay_pull(context, pairing, [&](model::RelayItemPayload&& item) -> Status {
    const bool deleted = item.deleted == true;
    // Must come before the add below, which moves item.id away.
    TRY_STATUS(seen.offer(item.device_id, item.id, item.updated_at, deleted));
    listing.add(std::move(item.id), {item.updated_at, deleted});
    return {};
  }));
  // Reached only once the whole list was read.
  TRY_STATUS(seen.observe());
  return listing;
}

}  // namespace ferrylo::relay
