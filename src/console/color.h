#pragma once

#include <string>
#include <string_view>

namespace ferrylo::console {

// Colour is on when NO_COLOR is not set at all (even an empty value turns it off) and
// standard output is a terminal that takes escape sequences (not TERM=dumb); both are asked
// afresh at every call.
bool color_enabled();

// `text` wrapped in the SGR sequence `code` (such as "1;36") and a reset when colour is on,
// else `text` unchanged.
std::string paint(std::string_view code, std::string_view text);

// The status tags, painted.
std::string tag_ok();    // "[ok]" in "1;32"
std::string tag_warn();  // "[warn]" in "1;33"
std::string tag_info();  // "[info]" in "1;36"

}  // namespace ferrylo::console
