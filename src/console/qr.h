#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace ferrylo::console {

// Dark modules as two U+2588 FULL BLOCK characters, light modules as two spaces: one module is
// two columns wide and one line high.
inline constexpr std::string_view QR_DARK_CELL = "\u2588\u2588";
inline constexpr std::string_view QR_LIGHT_CELL = "  ";
// Modules of light margin on each side (the standard asks for 4; 2 scans fine on a screen).
inline constexpr int QR_QUIET_ZONE = 2;

// The text as a QR code drawn with text characters, unpainted: error correction Medium, raised
// while the data still fits the same version, the smallest version that holds it. Each of the
// size + 4 lines ends with a line feed. Fails with "failed to encode terminal QR code" when
// the text does not fit version 40 (or holds a NUL, which the encoder cannot take).
Result<std::string> terminal_qr_code(std::string_view text);

}  // namespace ferrylo::console
