#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

// Setting the desktop clipboard to a text, through the clipboard programs of the session.
namespace ferrylo::platform {

inline constexpr std::string_view CLIPBOARD_FAILURE = "Could not place the text on the clipboard";

// The programs tried in order, each with its arguments: "wl-copy" when WAYLAND_DISPLAY is set
// (non-empty), then "xclip -selection clipboard", then "xsel --clipboard --input".
std::vector<std::vector<std::string>> clipboard_programs();

// Replaces the clipboard's contents with `text`: each program in turn gets the text on its
// standard input (no shell) and is waited for; the first that exits with status 0 wins. When
// none takes it, a message that starts with CLIPBOARD_FAILURE and names the programs: those
// that failed, or when none could be started, those that were looked for.
Status set_clipboard_text(std::string_view text);

}  // namespace ferrylo::platform
