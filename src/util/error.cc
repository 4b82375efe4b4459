#include "util/error.h"

namespace ferrylo::util {

// Builds Io errors from errno values and error codes; generic and system codes share the errno
// wording, others keep their own.
StorageError StorageError::io_errno(int err) {
  return io(std::generic_category().message(err));
}

StorageError StorageError::io(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return io_errno(ec.value());
  }
  return io(ec.message());
}

}  // namespace ferrylo::util
