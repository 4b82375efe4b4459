#pragma once

#include <cstdint>
#include <optional>

#include "platform/fs.h"

namespace ferrylo::storage {

// Copies from the current offset of `in` to the current offset of `out` until `in` ends or
// `max_bytes` have been copied, in bounded pieces (in-kernel where the files allow it). Gives
// the number of bytes copied.
platform::OsResult<uint64_t> copy_file_contents(int in, int out,
                                                std::optional<uint64_t> max_bytes = std::nullopt);

}  // namespace ferrylo::storage
