#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace ferrylo::console {

// Columns a text takes on screen: its Unicode scalar values, SGR escape sequences not
// counted (wide characters count as one, as everywhere in this program's layouts).
size_t visible_width(std::string_view text);

// `text` followed (or preceded) by spaces up to `width` visible columns; never cut.
std::string pad_right(std::string_view text, size_t width);
std::string pad_left(std::string_view text, size_t width);

// Text from another device made harmless for a terminal: control characters (C0, DEL and C1,
// which include ESC and the single-byte CSI), the bidirectional controls that would reorder how
// a name reads, and bytes that are not UTF-8 become U+FFFD, one scalar value each, so widths
// computed before stay right.
std::string sanitize_terminal_text(std::string_view text);

// Text from elsewhere as pretty output shows it: `sanitize_terminal_text`, on every stream, as a
// pipe or a file often ends at a terminal anyway (`list | less -R`, `cat` of a log). Names,
// labels, previews and relay error texts are printed through this; JSON output never is.
std::string console_text(std::string_view text);
// The same; the stream written to makes no difference.
std::string console_text(std::string_view text, platform::StdStream stream);

}  // namespace ferrylo::console
