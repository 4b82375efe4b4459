#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace ferrylo::cli {

// The text to share: a non-blank argument as given, else what the user types at a console
// (ended by a blank line after some text), else all of a piped standard input. Never blank.
Result<std::string> read_share_text(const std::optional<std::string>& text);

// Lines split at '\n' (a final '\n' opens no further line), at least 1.
size_t count_lines(std::string_view text);
// Unicode scalar values, line breaks included.
size_t count_characters(std::string_view text);

}  // namespace ferrylo::cli
