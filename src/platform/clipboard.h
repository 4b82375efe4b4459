#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

// Setting the desktop clipboard to a text, through the clipboard programs of the session.
namespace ferrylo::platform {

inline constexpr std::string_view CLIPBOARD_FAILURE =
    "Unknown error while interacting with the clipboard: Could not place the specified text to "
    "the clipboard";

// The programs tried in order, each with its arguments: "wl-copy" when WAYLAND_DISPLAY is set
// (non-empty), then "xclip -selection clipboard", then "xsel --clipboard --input".
std::vector<std::vector<std::string>> clipboard_programs();

// Replaces the clipboard's contents with `text`: each program in turn gets the text on its
// standard input (no shell) and is waited for; the first that exits with status 0 wins. When
// none can be started or all fail, the message CLIPBOARD_FAILURE.
Status set_clipboard_text(std::string_view text);

}  // namespace ferrylo::platform
