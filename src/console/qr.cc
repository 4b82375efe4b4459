/*
 * Encodes a text as a QR symbol with qrcodegen and walks its module grid, margin included, row by
 * row into one string. A refused text and an encoder exception both come back as the same error
 * message.
 */
#include "console/qr.h"

#include <exception>
#include <qrcodegen.hpp>
#include <string>

namespace ferrylo::console {

Result<std::string> terminal_qr_code(std::string_view text) {
  constexpr std::string_view FAILED = "failed to encode terminal QR code";
  // encodeText reads a C string, so an embedded NUL would silently cut the data short.
  if (text.find('\0') != std::string_view::npos) return util::fail_message(std::string(FAILED));
  const std::string owned(text);
  try {
    // encodeText raises the level above Medium whenever the version stays the same.
    const auto qr = qrcodegen::QrCode::encodeText(owned.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    const int n = qr.getSize();
    const int side = n + 2 * QR_QUIET_ZONE;
    std::string out;
    // An upper bound: a 21-module symbol has a side of 25, and a line takes at most 25 * 6 + 1 =
    // 151 bytes, as a dark cell is two 3-byte characters.
    out.reserve(static_cast<size_t>(side) * (static_cast<size_t>(side) * QR_DARK_CELL.size() + 1));
    for (int y = -QR_QUIET_ZONE; y < n + QR_QUIET_ZONE; ++y) {
      for (int x = -QR_QUIET_ZONE; x < n + QR_QUIET_ZONE; ++x) {
        // getModule is light outside the symbol.
        out += qr.getModule(x, y) ? QR_DARK_CELL : QR_LIGHT_CELL;
      }
      out += '\n';
    }
    return out;
  } catch (const std::exception&) {
    return util::fail_message(std::string(FAILED));
  }
}

}  // namespace ferrylo::console
