#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tui/state.h"
#include "tui/toolkit/terminal.h"
#include "util/error.h"

// The Devices page (this device, the session's devices, the pairing QR code) and the Help page.
namespace ferrylo::tui {

void draw_devices_page(const TuiApp& app, Frame& frame, const Rect& body);
// The Help page scrolled by the state's `help_scroll`, no further than its last line; where it
// does not fit, its bottom border says which lines show and how to move them.
void draw_help_page(const TuiApp& app, Frame& frame, const Rect& body);

// Narrower than this (borders included), the handoff panel shows the pair URL instead of a code.
inline constexpr uint16_t QR_MIN_PANEL_WIDTH = 24;

// The QR code of `text` in quarter-block characters: two module rows per line and two module
// columns per character, one light module before the first row and column, each line ending
// with a line feed. Fails with "failed to encode compact terminal QR code" when the text does
// not fit any version.
Result<std::string> render_compact_qr(std::string_view text);

// The text of the Help page.
std::string help_text();

}  // namespace ferrylo::tui
