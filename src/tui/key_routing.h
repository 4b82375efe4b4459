#pragma once

#include "relay/context.h"
#include "tui/state.h"
#include "tui/toolkit/terminal.h"
#include "util/error.h"

// Where each key goes: Ctrl+C, then the open overlay, then the filter editor, then the page and
// menu keys. Errors are those of the action a key started; they end the dashboard.
namespace ferrylo::tui {

inline constexpr uint16_t DETAIL_PAGE_STEP = 12;
inline constexpr uint16_t DETAIL_SCROLL_LIMIT = 65535;

// Which keys mean what: the open overlay, filter editing, the page and the focus.
struct DashboardMode {
  OverlayKind overlay = OverlayKind::None;
  bool filter_editing = false;
  TuiPage page = TuiPage::Dashboard;
  bool page_focused = false;
  bool operator==(const DashboardMode&) const = default;
};
DashboardMode dashboard_mode(const TuiApp& app);

// Ctrl+C, which ends the dashboard whatever is open.
bool interrupts(const KeyEvent& key);
// Whether the key ends the dashboard in the current mode: Ctrl+C always, q where it is no text
// and closes no overlay.
bool quits(const TuiApp& app, const KeyEvent& key);

// Whether the key, in the current mode, needs neither the relay nor a change of items: moving,
// paging, switching pages and focus, opening Help and Detail, and the Detail overlay's keys.
// Such a key may act while a request or the store's write lock waits: every action has taken
// what it works on (item ids, the draft) before it waits.
bool acts_during_wait(const TuiApp& app, const KeyEvent& key);

// One key event of the kind press or repeat (a release does nothing).
Status route_key(TuiApp& app, const relay::CliContext& ctx, const KeyEvent& key);

// The page and menu keys, for keys that no overlay and no filter edit took.
Status handle_key(TuiApp& app, const relay::CliContext& ctx, const KeyEvent& key);

}  // namespace ferrylo::tui
