#pragma once

#include <string>
#include <string_view>

#include "storage/connection.h"
#include "util/error.h"
#include "util/time.h"

// What this device knows of the blobs a relay session holds: per item, the update time at which
// the session holds its bytes complete, recorded once an upload has completed or the relay has
// reported every chunk held. A push lists an image or file record only with its bytes on the
// relay; this lets it tell, without asking the relay, which bytes it must send first.
namespace ferrylo::storage {

// The key of one relay session: a digest of the pair token and the API base, so that a `pair`
// (another session, whose relay holds none of these blobs) starts afresh and the table holds no
// token.
std::string relay_session_key(std::string_view pairing_token, std::string_view api_base);

// Records that `session` holds the bytes of `item_id` at `updated_at`, unless a later time is
// recorded already.
Status record_relay_blob_held(Connection& db, std::string_view session, std::string_view item_id,
                              util::UtcTime updated_at);

// Whether `session` is known to hold the bytes of `item_id` at exactly `updated_at`.
Result<bool> relay_blob_held(Connection& db, std::string_view session, std::string_view item_id,
                             util::UtcTime updated_at);

// Forgets the item in every session, as one step of the caller's transaction.
Status forget_relay_blobs(Connection::Guard& db, std::string_view item_id);

}  // namespace ferrylo::storage
