#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

// Setting the desktop clipboard to a text, through the clipboard programs of the session.
namespace ferrylo::platform {

inline constexpr std::string_view CLIPBOARD_FAILURE = "Could not place the text on the clipboard";
// How long one clipboard program may take to read the text and exit. They take milliseconds
// (xclip, xsel and wl-copy leave a child of their own to keep the selection); one that takes
// longer hangs, and must not hang its caller with it.
inline constexpr std::chrono::milliseconds CLIPBOARD_WAIT{2000};

// The programs tried in order, each with its arguments: "wl-copy" when WAYLAND_DISPLAY is set
// (non-empty), then "xclip -selection clipboard", then "xsel --clipboard --input".
std::vector<std::vector<std::string>> clipboard_programs();

// Replaces the clipboard's contents with `text`: each program in turn gets the text on its
// standard input (no shell) and is waited for, up to `limit`; the first that exits with status 0
// wins. One that has not taken the text and exited by then is killed. When none takes it, a
// message that starts with CLIPBOARD_FAILURE and names the programs: those that did not finish
// in time and those that failed, or when none could be started, those that were looked for.
Status set_clipboard_text(std::string_view text, std::chrono::milliseconds limit = CLIPBOARD_WAIT);

}  // namespace ferrylo::platform
