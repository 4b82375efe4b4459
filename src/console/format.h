#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/time.h"

namespace ferrylo::console {

// Ids of 11 characters or more as their first 6, "..", and their last 4 ("3f2b8c..1b0f").
std::string short_id(std::string_view id);

// A one-line preview: line feeds become spaces, and past `limit` characters (Unicode scalar
// values) the rest is cut off and "..." appended.
std::string squeeze_text(std::string_view text, size_t limit);

// "1023 B", "1.2 KB", "10 KB", up to "TB" (which may exceed 1024).
std::string format_bytes(uint64_t size);

// "59s", "1m 00s", "25h 01m".
std::string format_elapsed(uint64_t seconds);

// "{}s ago", "{}m ago", "{}h ago" or "{}d ago" for a difference in whole seconds; a negative
// one (a time in the future) shows as "0s ago".
std::string format_age(int64_t seconds);
// The age of `time` at `now`, in whole seconds truncated toward zero.
std::string relative_age(util::UtcTime time, util::UtcTime now);
std::string relative_age(util::UtcTime time);

}  // namespace ferrylo::console
