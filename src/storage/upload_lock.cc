#include "storage/upload_lock.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fs.h"
#include "platform/os_error.h"
#include "util/sha256.h"

namespace ferrylo::storage {
namespace {

// The byte of the lock file that stands for the key: open file description locks, which order
// the threads of one process as they do processes, on a range of one byte.
off_t key_offset(std::string_view session, std::string_view item_id) {
  std::string joined(session);
  joined.push_back('\n');
  joined.append(item_id);
  const std::string digest = util::sha256_hex(joined);
  uint64_t value = 0;
  for (size_t i = 0; i < 15; ++i) {
    const char c = digest[i];
    value = value << 4 | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return static_cast<off_t>(value);  // 60 bits: far inside off_t
}

// True when taken, false when another holder has it.
Result<bool> try_lock(const Storage& storage, int fd, off_t at) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    return std::unexpected(data_folder_lock_failure(storage.root, errno));
  }
}

}  // namespace

bool is_upload_lock_wait_cancelled(const StorageError& error) {
  return error.kind() == StorageError::Kind::Message && error.text() == UPLOAD_LOCK_WAIT_CANCELLED;
}

Result<RelayUploadLock> RelayUploadLock::acquire(const Storage& storage, std::string_view session,
                                                 std::string_view item_id) {
  const auto path = storage.root / UPLOAD_LOCK_FILE_NAME;
  util::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, platform::PRIVATE_FILE_MODE));
  if (!fd) {
    return util::fail_message(fmt::format("failed to open Ferrylo upload lock at {}: {}",
                                          platform::path_display(path),
                                          platform::os_error_text(errno)));
  }
  const off_t at = key_offset(session, item_id);
  TRY_ASSIGN(const bool taken, try_lock(storage, fd.get(), at));
  if (!taken) {
    TRY_STATUS(storage.write_lock.wait_like_acquire([&] { return try_lock(storage, fd.get(), at); },
                                                    UPLOAD_LOCK_WAIT_CANCELLED));
  }
  return RelayUploadLock(std::move(fd));
}

}  // namespace ferrylo::storage
