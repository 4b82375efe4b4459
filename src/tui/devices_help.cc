/*
 * Draws the Devices page and the Help page and turns the pair URL into a terminal QR code. The
 * Devices page is a two-by-two grid filled from the snapshot: small helpers build the text of
 * three panels, and the fourth is a list of linked devices. The list highlight and the detail
 * panel both start from the app's selected_device and clamp it alike, so they agree. The Help page
 * wraps its text first, because the scroll limit it leaves in the app state depends on the width
 * at hand.
 */
#include "tui/devices_help.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <qrcodegen.hpp>
#include <utility>
#include <vector>

#include "model/enums.h"
#include "tui/labels.h"
#include "tui/pages.h"
#include "tui/theme.h"
#include "tui/toolkit/layout.h"
#include "tui/toolkit/widgets.h"

namespace ferrylo::tui {
namespace {

// The size is written out: a line added without raising it does not compile, and a line removed
// without lowering it leaves an empty entry that shows as a blank line at the end.
constexpr std::array<std::string_view, 46> HELP_LINES{
    "Ferrylo TUI",
    "",
    "Tabs",
    "1 dashboard",
    "2 stream",
    "3 devices",
    "4 help",
    "Left / Right switch pages when menu focus is active",
    "Tab toggles between the top menu and the current page",
    "Down or Enter enters the current page from the menu",
    "Left or Esc returns from a page back to the menu",
    "",
    "Global keys",
    "r refresh live data",
    "p pull new relay items",
    "n compose a new text note",
    "a or : open the action palette",
    "o open the pair page",
    "q quit",
    "",
    "Stream keys",
    "j/k or arrows move selection",
    "/ filter stream items",
    "c clear filter",
    "Enter open a full detail overlay",
    "y copy selected text item",
    "o open selected item with the default desktop app",
    "e export selected item to Downloads",
    "m mark selected Smart Ferry pending",
    "x mark selected Smart Ferry done",
    "v revoke selected Smart Ferry intent",
    "d delete the selected item (with confirmation)",
    "",
    "Overlay keys",
    "j/k scroll",
    "Esc or Enter close",
    "",
    "Composer keys",
    "Ctrl+S or Ctrl+Enter send note",
    "Esc cancel composer",
    "",
    "Why this exists",
    "The TUI is meant to be a real power-user surface for Ferrylo:",
    "fast enough for SSH and terminal-heavy workflows, but still",
    "plugged into the same local cache, Smart Ferrys, bundles, and",
    "pair session the desktop app already uses.",
};

// Indexed by the dark modules of one character: top-left 1, top-right 2, bottom-left 4,
// bottom-right 8.
constexpr std::array<std::string_view, 16> QUADRANTS{
    " ",      "\u2598", "\u259D", "\u2580", "\u2596", "\u258C", "\u259E", "\u259B",
    "\u2597", "\u259A", "\u2590", "\u259C", "\u2584", "\u2599", "\u259F", "\u2588",
};

// Clamps the index because the list can be shorter than when the selection was made: index 4 in a
// list of three gives the third device. The empty check comes first, as size() - 1 would wrap
// around on an empty list. The result points into the app's own list and is good only while that
// list stays in place.
const relay::PairDevice* shown_device(const TuiApp& app) {
  const std::vector<relay::PairDevice>* devices = device_list(app);
  if (devices == nullptr || devices->empty()) return nullptr;
  return &(*devices)[std::min(app.selected_device, devices->size() - 1)];
}

std::string local_device_text(const TuiSnapshot& snapshot) {
  const cli::StatusSnapshot& status = snapshot.status;
  return "Display name: " + status.pairing.display_name +
         "\nDevice ID: " + status.pairing.device_id +
         "\nPair token: " + status.pairing.pairing_token +
         "\nPair URL: " + pair_url_text(snapshot) +
         "\nTransport: " + std::string(model::as_str(status.transport_mode)) +
         "\nData dir: " + status.data_dir;
}

// With no devices the single row is a placeholder, and state.selected is left unset so that it is
// not marked as a choice. Otherwise the index is clamped just as in shown_device.
void draw_linked_devices(const TuiApp& app, Frame& frame, const Rect& area) {
  const std::vector<relay::PairDevice>* devices = device_list(app);
  std::vector<ListItem> rows;
  ListState state;
  if (devices == nullptr || devices->empty()) {
    ListItem empty;
    empty.content.push(Line("No remote devices linked yet.", muted_style()));
    rows.push_back(std::move(empty));
  } else {
    for (const auto& device : *devices) {
      rows.push_back(two_line_row(
          device.label + "  [" + device.device_type + "]",
          device.transport_preference + "  |  " + relative_age_from_millis(device.last_seen_at)));
    }
    state.selected = std::min(app.selected_device, devices->size() - 1);
  }
  const List list = themed_list(
      std::move(rows),
      panel_block(app.page_focused ? "Linked devices \u2022 active" : "Linked devices"));
  frame.render_stateful_widget(list, area, state);
}

std::string handoff_text(const TuiSnapshot& snapshot, const Rect& area) {
  const std::string url = pair_url_text(snapshot);
  // The width is that of the whole panel, borders included: 23 columns give the URL as text, 24
  // give the code. If encoding fails, a fixed sentence takes its place and the error's own text is
  // dropped.
  if (area.width < QR_MIN_PANEL_WIDTH)
    return "Scan from your phone or open the pair page:\n\n" + url;
  auto qr = render_compact_qr(url);
  return qr ? std::move(*qr) : std::string("Terminal QR unavailable right now.");
}

std::string selected_device_text(const relay::PairDevice* device) {
  if (device == nullptr) {
    return "Open Ferrylo on your phone, browser, or another desktop.\n"
           "Use the pair token or QR to link the same session.\n"
           "\n"
           "Once another device registers, it will appear here\n"
           "with its last-seen time and transport preference.";
  }
  return "Label: " + device->label + "\nType: " + device->device_type +
         "\nTransport: " + device->transport_preference +
         "\nSeen: " + relative_age_from_millis(device->last_seen_at) +
         "\n\nQuick actions\no open pair page\np pull from relay\nTab switch panes";
}

}  // namespace

Result<std::string> render_compact_qr(std::string_view text) {
  try {
    // encodeText picks the segment modes but reads a C string, so a text holding a NUL goes
    // whole as bytes. Both raise the level above Medium while the version stays the same.
    const auto qr =
        text.find('\0') == std::string_view::npos
            ? qrcodegen::QrCode::encodeText(std::string(text).c_str(),
                                            qrcodegen::QrCode::Ecc::MEDIUM)
            : qrcodegen::QrCode::encodeBinary(std::vector<uint8_t>(text.begin(), text.end()),
                                              qrcodegen::QrCode::Ecc::MEDIUM);
    const int n = qr.getSize();
    std::string out;
    // Steps two modules at a time from -1. A code of 21 modules takes rows 0 to 11, which cover
    // modules -1 to 22, so 12 lines hold one light module row before the symbol and two after it.
    // Columns run the same way.
    for (int row = 0; 2 * row - 1 < n + 1; ++row) {
      for (int col = 0; 2 * col - 1 < n + 1; ++col) {
        const int top = 2 * row - 1, left = 2 * col - 1;
        // getModule is light outside the symbol, which covers the added margin.
        const unsigned dark =
            (qr.getModule(left, top) ? 1u : 0u) | (qr.getModule(left + 1, top) ? 2u : 0u) |
            (qr.getModule(left, top + 1) ? 4u : 0u) | (qr.getModule(left + 1, top + 1) ? 8u : 0u);
        // The four bits make an index from 0 to 15. Dark modules at top left and bottom left give
        // 1 + 4 = 5, the left half block.
        out += QUADRANTS[dark];
      }
      out += '\n';
    }
    return out;
  } catch (const std::exception&) {
    // The library throws when the text is too long for the largest version. Other standard
    // exceptions, such as a failed allocation, end in this same message.
    return util::fail_message("failed to encode compact terminal QR code");
  }
}

std::string help_text() {
  std::string text;
  for (size_t i = 0; i < HELP_LINES.size(); ++i) {
    if (i > 0) text += '\n';
    text += HELP_LINES[i];
  }
  return text;
}

void draw_devices_page(const TuiApp& app, Frame& frame, const Rect& body) {
  if (!app.snapshot) {
    frame.render_widget(render_loading_panel("Loading Ferrylo devices..."), body);
    return;
  }
  const std::array rows_spec{Constraint::length(11), Constraint::min(10)};
  const auto rows = split(body, Direction::Vertical, rows_spec);
  const std::array top_spec{Constraint::percentage(52), Constraint::percentage(48)};
  const auto top = split(rows[0], Direction::Horizontal, top_spec);
  const std::array bottom_spec{Constraint::percentage(48), Constraint::percentage(52)};
  const auto bottom = split(rows[1], Direction::Horizontal, bottom_spec);

  frame.render_widget(panel_text(local_device_text(*app.snapshot), "Local device"), top[0]);
  draw_linked_devices(app, frame, top[1]);
  // The text is built for this very cell, since its width decides between code and URL.
  frame.render_widget(panel_text(handoff_text(*app.snapshot, bottom[0]), "Pairing handoff"),
                      bottom[0]);
  frame.render_widget(panel_text(selected_device_text(shown_device(app)), "Selected device"),
                      bottom[1]);
}

void draw_help_page(const TuiApp& app, Frame& frame, const Rect& body) {
  Paragraph help = panel_text(help_text(), "Keymap and notes");
  const Rect inner = help.block->inner(body);
  // Wrapped at the inner width, not the body's, so that the count matches the rows inside the
  // borders.
  const size_t lines = wrap_lines(help.text, inner.width).size();
  const size_t limit = lines > inner.height ? lines - inner.height : 0;
  app.help_scroll_limit = static_cast<uint16_t>(std::min<size_t>(limit, UINT16_MAX));
  help.scroll = std::min(app.help_scroll, app.help_scroll_limit);
  frame.render_widget(help, body);
  // Past this point the text is longer than the panel, so the range below is a real part of it.
  // The width test also keeps `body.width - 4` from wrapping around.
  if (limit == 0 || body.width <= 4) return;
  const std::string where =
      fmt::format(" lines {}-{} of {} \u2022 {} ", help.scroll + 1, help.scroll + inner.height,
                  lines, app.page_focused ? "j/k PageUp PageDown scroll" : "Tab, then j/k scrolls");
  // Has to follow render_widget, as it writes over the bottom border, leaving two columns free at
  // either end.
  frame.buffer().set_string(static_cast<uint16_t>(body.x + 2),
                            static_cast<uint16_t>(body.bottom() - 1), where, muted_style(),
                            static_cast<uint16_t>(body.width - 4));
}

}  // namespace ferrylo::tui
