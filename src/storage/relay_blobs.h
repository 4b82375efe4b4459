#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/connection.h"
#include "util/error.h"
#include "util/time.h"

// What this device knows of the blobs a relay session holds: per item, when the relay last
// confirmed that it holds the item's bytes whole (an upload it reported complete, or a download
// of them), and for which record of the item. An item's bytes never change under its id, but a
// relay that keeps one upload per record may serve another record from a part of an upload, so a
// push takes it on trust only for the record it was confirmed for. It is a hint: a relay may lose
// what it held (a restart, an age limit), so a push asks again once it is old or the relay's list
// gives cause to doubt it.
namespace ferrylo::storage {

// The key of one relay session: a digest of the pair token and the API base, so that a `pair`
// (another session, whose relay holds none of these blobs) starts afresh and the table holds no
// token.
std::string relay_session_key(std::string_view pairing_token, std::string_view api_base);

// Records that `session` holds the bytes of `item_id`, confirmed at `verified_at`, for a record
// of `updated_at`.
Status record_relay_blob_held(Connection& db, std::string_view session, std::string_view item_id,
                              util::UtcTime updated_at, util::UtcTime verified_at);

// When `session` last confirmed holding the bytes of `item_id`; none when it is not known to
// hold them. A blob recorded before confirmations had a time gives the epoch.
Result<std::optional<util::UtcTime>> relay_blob_verified_at(Connection& db,
                                                            std::string_view session,
                                                            std::string_view item_id);

// What is known of `session`'s blob of `item_id`: when it was last confirmed held (the epoch
// for a blob recorded before confirmations had a time) and the update time of the record it was
// confirmed for; none when it is not known to be held.
struct KnownRelayBlob {
  util::UtcTime verified_at{};
  util::UtcTime updated_at{};
};
Result<std::optional<KnownRelayBlob>> relay_blob_known(Connection& db, std::string_view session,
                                                       std::string_view item_id);

// Of the stored items `session` is known to hold the bytes of, up to `limit`, the ones it
// confirmed longest ago first.
Result<std::vector<std::string>> relay_blobs_confirmed_longest_ago(Connection& db,
                                                                   std::string_view session,
                                                                   size_t limit);

// Moves the confirmation of `item_id`'s bytes in `session` to `verified_at`, where it is known.
Status confirm_relay_blob(Connection& db, std::string_view session, std::string_view item_id,
                          util::UtcTime verified_at);

// No longer takes `session` to hold the bytes of `item_id`: written before an upload that may
// replace what the relay holds, so a run cut short leaves nothing that claims it.
Status forget_relay_blob(Connection& db, std::string_view session, std::string_view item_id);

// No longer takes `session` to hold the bytes of any item: the relay was seen to have lost some
// without a word, so each is asked about again.
Status forget_session_relay_blobs(Connection& db, std::string_view session);

// Records that this device began sending the bytes of `item_id`'s record of `updated_at` to
// `session`. Until the upload is seen whole (record_relay_upload_done), the relay may hold part
// of an upload of that record, which a relay keeping one upload per record serves for it instead
// of a whole blob of another record: the upload is resumed, not asked about.
Status record_relay_upload_begun(Connection& db, std::string_view session, std::string_view item_id,
                                 util::UtcTime updated_at);

// The upload of `item_id`'s record of `updated_at` begun here was seen whole.
Status record_relay_upload_done(Connection& db, std::string_view session, std::string_view item_id,
                                util::UtcTime updated_at);

// Whether an upload of `item_id`'s record of `updated_at` to `session` was begun here and not
// seen whole.
Result<bool> relay_upload_begun(Connection& db, std::string_view session, std::string_view item_id,
                                util::UtcTime updated_at);

// Forgets the item in every session, as one step of the caller's transaction.
Status forget_relay_blobs(Connection::Guard& db, std::string_view item_id);

}  // namespace ferrylo::storage
