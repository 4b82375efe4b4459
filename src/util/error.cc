#include "util/error.h"

#include <cstring>

namespace ferrylo::util {

StorageError StorageError::io_errno(int err) {
  return io(std::generic_category().message(err));
}

StorageError StorageError::io(const std::error_code& ec) {
  return io(ec.category() == std::generic_category() || ec.category() == std::system_category()
                ? std::generic_category().message(ec.value())
                : ec.message());
}

}  // namespace ferrylo::util
