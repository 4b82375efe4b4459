#pragma once

#include <string_view>

#include "storage/storage.h"
#include "util/error.h"
#include "util/fd.h"

// Orders the uploads of one item's bytes to one relay session among the processes of one store
// (two sends of a file, a send and the dashboard's push): a second upload of the same bytes
// waits for the first and then finds them held, rather than racing it. On a relay that keeps one
// upload per item, two uploads of one item at once restart each other until neither is whole.
namespace ferrylo::storage {

inline constexpr std::string_view UPLOAD_LOCK_FILE_NAME = "ferrylo.uploads.lock";

// The failure of a wait for another process's upload of the same bytes that Ctrl+C or the write
// lock's wait hook ended.
inline constexpr std::string_view UPLOAD_LOCK_WAIT_CANCELLED =
    "waiting for another Ferrylo process to finish sending the same bytes was cancelled";

bool is_upload_lock_wait_cancelled(const StorageError& error);

class RelayUploadLock {
 public:
  // Takes the lock of (`session`, `item_id`), waiting while another holds it as the write lock
  // waits (Ctrl+C and the write lock's wait hook end the wait). One byte of the lock file per
  // key, so uploads of other items go on meanwhile; two keys that share a byte (a chance of one
  // in 2^62) only wait for each other. A lock the file system refuses fails as the store lock's
  // does, naming the data folder.
  static Result<RelayUploadLock> acquire(const Storage& storage, std::string_view session,
                                         std::string_view item_id);

  RelayUploadLock(RelayUploadLock&&) noexcept = default;
  RelayUploadLock& operator=(RelayUploadLock&&) noexcept = default;
  // Closing the file releases the lock.
  ~RelayUploadLock() = default;

 private:
  explicit RelayUploadLock(util::UniqueFd fd) : fd_(std::move(fd)) {}
  util::UniqueFd fd_;
};

}  // namespace ferrylo::storage
