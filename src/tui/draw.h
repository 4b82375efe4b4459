#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tui/state.h"
#include "tui/toolkit/terminal.h"

// One full-screen frame of the dashboard: size check, header, page body, footer, overlay.
namespace ferrylo::tui {

inline constexpr uint16_t MIN_COLUMNS = 72;
inline constexpr uint16_t MIN_ROWS = 24;

// The one line of product text that opens the header.
inline constexpr std::string_view TAGLINE = "Device handoff";

// Reads the state only; draws over the whole frame.
void draw(const TuiApp& app, Frame& frame);

// The popup area of an overlay on a terminal of `area`.
Rect overlay_rect(const TuiOverlay& overlay, const Rect& area);

// The footer's key hints for the current mode.
std::string_view key_hints(const TuiApp& app);

}  // namespace ferrylo::tui
