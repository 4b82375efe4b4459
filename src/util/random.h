#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ferrylo::util {

// Fills `out` from the kernel's secure generator; aborts only if the kernel refuses outright.
void secure_random_bytes(void* out, size_t len);
// A uniform value in [0, bound), without modulo bias.
uint32_t secure_random_below(uint32_t bound);

// A random version-4 UUID, lower-case hyphenated hexadecimal.
std::string new_uuid_v4();

}  // namespace ferrylo::util
