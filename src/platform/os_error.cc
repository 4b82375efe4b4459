/*
 * Turns an errno value into the system's sentence, an error naming the action and path, or a short
 * kind name. The first two share the wording of StorageError::io_errno, so the reason reads the
 * same in both. Nothing here reads errno itself or keeps state.
 */
#include "platform/os_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "platform/fs.h"
#include "util/error.h"

namespace ferrylo::platform {

std::string os_error_text(int err) {
  return StorageError::io_errno(err).text();
}

// err is a copy made at the call, so formatting cannot change it even if it alters errno. Only its
// text goes into the result; the number is not passed to StorageError::io.
StorageError path_error(std::string_view action, const std::filesystem::path& path, int err) {
  return StorageError::io(
      fmt::format("failed to {} {}: {}", action, path_display(path), os_error_text(err)));
}

// The names are string literals, so the returned view stays valid for the life of the program.
std::string_view io_error_kind_name(int err) {
  switch (err) {
    case ENOENT:
      return "NotFound";
    case EPERM:
    case EACCES:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ELOOP:
      return "FilesystemLoop";
    case ESTALE:
      return "StaleNetworkFileHandle";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case ENOSPC:
      return "StorageFull";
    case ESPIPE:
      return "NotSeekable";
    case EDQUOT:
      return "FilesystemQuotaExceeded";
    case EFBIG:
      return "FileTooLarge";
    case EBUSY:
      return "ResourceBusy";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case EDEADLK:
      return "Deadlock";
    case EXDEV:
      return "CrossesDevices";
    case EMLINK:
      return "TooManyLinks";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case E2BIG:
      return "ArgumentListTooLong";
    case EINTR:
      return "Interrupted";
    case ENOSYS:
    // On Linux ENOTSUP has this same value; a case of its own would be a duplicate and not
    // compile.
    case EOPNOTSUPP:
      return "Unsupported";
    case ENOMEM:
      return "OutOfMemory";
    // EWOULDBLOCK is the same value on Linux.
    case EAGAIN:
      return "WouldBlock";
    case EPIPE:
      return "BrokenPipe";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ENOTCONN:
      return "NotConnected";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ENETDOWN:
      return "NetworkDown";
    // Zero ends up here too.
    default:
      return "Uncategorized";
  }
}

}  // namespace ferrylo::platform
