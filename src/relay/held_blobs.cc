#include "relay/held_blobs.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "relay/http_client.h"
#include "relay/query.h"
#include "relay/upload.h"
#include "storage/device_clock.h"
#include "storage/items.h"
#include "storage/relay_blobs.h"
#include "storage/storage.h"
#include "storage/upload_lock.h"

namespace ferrylo::relay {
namespace {

bool trusted(util::UtcTime verified_at, util::UtcTime now) {
  const int64_t trust = std::chrono::nanoseconds(HELD_TRUST).count();
  // A time ahead of now (a clock set back) counts as old as one as far behind.
  return verified_at > storage::add_nanos(now, -trust) &&
         verified_at < storage::add_nanos(now, trust);
}

}  // namespace

HeldBlobs::HeldBlobs(const CliContext& context, const storage::PairingRecord& pairing,
                     KnownHeld known_held)
    : context_(context),
      pairing_(pairing),
      session_(storage::relay_session_key(pairing.pairing_token, context.api_base)),
      known_held_(known_held) {}

Result<bool> relay_serves_bytes(const CliContext& context, const storage::PairingRecord& pairing,
                                std::string_view item_id) {
  HttpRequest request = get_request(relay_url(context.api_base, "/v1/relay/blob/chunk-binary",
                                              {{"token", pairing.pairing_token},
                                               {"deviceId", pairing.device_id},
                                               {"itemId", item_id},
                                               {"chunkIndex", "0"}}));
  // Only the status counts: the bytes are not read.
  request.max_answer_bytes = 0;
  TRY_ASSIGN(const HttpResponse response, context.client.send(request));
  if (response.success()) return true;
  if (response.status >= 400 && response.status <= 499) return false;
  return util::fail_message(fmt::format("relay answered HTTP {}", response.status));
}

Result<std::optional<HeldBlobs::SpotCheck>> HeldBlobs::spot_check() {
  storage::Connection& db = *context_.storage->db;
  TRY_ASSIGN(const auto ids, storage::relay_blobs_confirmed_longest_ago(db, session_, 1));
  if (ids.empty()) return std::nullopt;
  SpotCheck check{ids.front(), std::nullopt};
  auto served = relay_serves_bytes(context_, pairing_, check.item_id);
  if (served) {
    check.served = *served;
  } else if (is_cancelled(served.error())) {
    return std::unexpected(std::move(served).error());
  }
  return check;
}

Status HeldBlobs::settle(const SpotCheck& check, bool listed_deleted) {
  storage::Connection& db = *context_.storage->db;
  // Could not tell: asked again at the next push.
  if (!check.served) return {};
  if (!*check.served) {
    if (listed_deleted) return storage::forget_relay_blob(db, session_, check.item_id);
    return storage::forget_session_relay_blobs(db, session_);
  }
  TRY_ASSIGN(const util::UtcTime now, storage::device_now(db));
  return storage::confirm_relay_blob(db, session_, check.item_id, now);
}

Status HeldBlobs::ensure(const storage::ItemView& view, const std::filesystem::path& file,
                         ListedAs listed) {
  // No bytes, nothing to hold: a peer needs no request for an empty file.
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) return {};

  storage::Connection& db = *context_.storage->db;
  TRY_ASSIGN(const auto known_blob, storage::relay_blob_known(db, session_, view.id));
  const std::optional<util::UtcTime> known =
      known_blob ? std::optional(known_blob->verified_at) : std::nullopt;
  // Trusted only as confirmed for this very record: another process of this device may be
  // sending the item again, or be about to list it, and this row may no longer be the item as
  // stored. An upload of this record begun here and not seen whole is resumed, whatever is known.
  if (known_blob && known_blob->updated_at == view.updated_at && listed != ListedAs::Nothing &&
      known_held_ == KnownHeld::Trusted) {
    TRY_ASSIGN(const bool begun,
               storage::relay_upload_begun(db, session_, view.id, view.updated_at));
    if (!begun) {
      TRY_ASSIGN(const util::UtcTime now, storage::device_now(db));
      if (trusted(*known, now) || rechecks_left_ == 0) return {};
      --rechecks_left_;
    }
  }
  looked_past_known_ = true;

  TRY_ASSIGN(const auto lock,
             storage::RelayUploadLock::acquire(*context_.storage, session_, view.id));
  // A send of the item again may have stored a newer version while this push waited.
  if (known_held_ == KnownHeld::Trusted) {
    TRY_ASSIGN(const auto stored_at, storage::item_updated_at(db, view.id));
    if (stored_at && *stored_at != view.updated_at) {
      return util::fail_message(std::string(NEWER_VERSION_STORED));
    }
  }
  // Another process may have sent or confirmed the bytes while this one waited. Where the relay
  // lists nothing of the item, that may have come before the relay lost them (a restart that
  // this push's list shows), so the relay is asked: one request, never a second upload.
  TRY_ASSIGN(const auto after_wait, storage::relay_blob_verified_at(db, session_, view.id));
  TRY_ASSIGN(const bool resumes,
             storage::relay_upload_begun(db, session_, view.id, view.updated_at));
  const bool confirmed_meanwhile = after_wait && (!known || *after_wait > *known);
  if (!resumes && confirmed_meanwhile && listed != ListedAs::Nothing) return {};

  // Asked unless the upload is to be resumed: a relay that keeps one upload per record serves
  // that record from the part it holds, not from the whole bytes of another record it answers
  // this with.
  if (listed != ListedAs::New && !resumes) {
    const auto served = relay_serves_bytes(context_, pairing_, view.id);
    if (!served && is_cancelled(served.error())) return std::unexpected(served.error());
    if (served && *served) {
      TRY_ASSIGN(const util::UtcTime now, storage::device_now(db));
      return storage::record_relay_blob_held(db, session_, view.id, view.updated_at, now);
    }
    if (served && known) {
      TRY_STATUS(storage::forget_session_relay_blobs(db, session_));
      ++known_found_lost_;
    }
    // The relay could not tell: what is known stays trusted where it lists the item, and a
    // later push asks again. Otherwise the bytes are not sent meanwhile (on a relay that keeps
    // one upload per item, an upload under another time would drop a whole blob a peer may be
    // fetching), nor taken as held where the relay lists nothing of the item (it may have
    // restarted empty).
    if (!served) {
      if (known && listed == ListedAs::Live) return {};
      if (known || confirmed_meanwhile || listed != ListedAs::Nothing) {
        return std::unexpected(served.error());
      }
    }
  }

  TRY_STATUS(storage::forget_relay_blob(db, session_, view.id));
  // A new item has no other record whose whole bytes the relay could answer the ask with, so an
  // upload of it cut short is found by the ask; the mark is not written, as its commit would wait
  // for the flush of the send's staged copy.
  if (listed != ListedAs::New) {
    TRY_STATUS(storage::record_relay_upload_begun(db, session_, view.id, view.updated_at));
  }
  TRY_STATUS(upload_blob_file(context_, pairing_, view, file));
  if (!relay_holds_whole(context_, pairing_, view, file)) {
    return util::fail_message(std::string(UPLOAD_NOT_KEPT));
  }
  TRY_ASSIGN(const util::UtcTime now, storage::device_now(db));
  TRY_STATUS(storage::record_relay_blob_held(db, session_, view.id, view.updated_at, now));
  return storage::record_relay_upload_done(db, session_, view.id, view.updated_at);
}

}  // namespace ferrylo::relay
