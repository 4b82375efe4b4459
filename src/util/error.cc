#include "util/error.h"

#include <fmt/format.h>

namespace ferrylo::util {

StorageError StorageError::io_errno(int err) {
  return io(fmt::format("{} (os error {})", std::generic_category().message(err), err));
}

StorageError StorageError::io(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return io_errno(ec.value());
  }
  return io(ec.message());
}

}  // namespace ferrylo::util
