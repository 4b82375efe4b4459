#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace ferrylo::cli {

// The most text a caller takes, and its refusal of more.
struct TextLimit {
  uint64_t max_bytes = 0;
  std::string too_large;  // the message of the error
};

// The text to share: a non-blank argument as given, else what the user types at a console
// (ended by a blank line after some text), else all of a piped standard input. Never blank.
// More than `limit.max_bytes` fails with its message as soon as it is read, so what is held
// never grows past the limit, however much more would come.
Result<std::string> read_share_text(const std::optional<std::string>& text, const TextLimit& limit);

// Lines split at '\n' (a final '\n' opens no further line), at least 1.
size_t count_lines(std::string_view text);
// Unicode scalar values, line breaks included.
size_t count_characters(std::string_view text);

}  // namespace ferrylo::cli
