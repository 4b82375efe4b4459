#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace ferrylo::util {

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
size_t base64_encoded_len(size_t byte_count);

// Strict: padding required, no white space, no other symbol, unused trailing bits zero.
// Failures are messages such as "Invalid symbol 32, offset 4." or "Invalid input length.".
Result<std::string> base64_decode(std::string_view text);

}  // namespace ferrylo::util
