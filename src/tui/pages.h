#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/answer_records.h"
#include "storage/item_view.h"
#include "storage/sync_log.h"
#include "tui/state.h"
#include "tui/toolkit/terminal.h"

// The body of the frame: one page per tab. Dashboard and Stream are here, Devices and Help in
// devices_help.h.
namespace ferrylo::tui {

// The page of `app.page` over `body`; reads the state only.
void draw_page(const TuiApp& app, Frame& frame, const Rect& body);

void draw_dashboard_page(const TuiApp& app, Frame& frame, const Rect& body);
void draw_stream_page(const TuiApp& app, Frame& frame, const Rect& body);

// One Dashboard card: the value in `color`, bold, over a caption in MUTED.
void render_card(Frame& frame, const Rect& area, std::string_view title, std::string_view value,
                 std::string_view caption, Color color);

// The other devices of the session: the relay counts this one too.
uint64_t linked_device_count(const relay::PairStatus& status);

// "{pair page}?token={token}"
std::string pair_url_text(const TuiSnapshot& snapshot);

// The two lines of a recent-activity row.
std::string activity_title(const storage::SyncLogEntry& entry);
std::string activity_detail(const storage::SyncLogEntry& entry);

// The Session pulse panel's text.
std::string session_pulse_text(const TuiSnapshot& snapshot);

// The second line of a Stream row: badge, stored label, intent, age.
std::string stream_row_detail(const storage::ItemView& item);

}  // namespace ferrylo::tui
