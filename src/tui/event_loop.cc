#include "tui/event_loop.h"

#include <algorithm>
#include <string>

#include "console/format.h"
#include "tui/draw.h"
#include "tui/keys.h"
#include "tui/refresh.h"

namespace ferrylo::tui {

bool automatic_refresh_due(const TuiApp& app, const LocalTime& now) {
  if (app.overlay || app.filter_editing) return false;
  if (!app.last_refresh) return true;
  const util::UtcTime& last = app.last_refresh->utc;
  // Whole seconds, truncated toward zero, so 2.9 s is not yet due and 3.0 s is.
  int64_t seconds = now.utc.seconds - last.seconds;
  if (seconds > 0 && now.utc.nanos < last.nanos) --seconds;
  return seconds >= AUTO_REFRESH_SECONDS;
}

void run_automatic_refresh(TuiApp& app, const relay::CliContext& ctx) {
  if (auto refreshed = refresh(app, ctx); !refreshed) {
    set_status(
        app,
        "Refresh failed: " + console::squeeze_text(refreshed.error().text(), REFRESH_ERROR_LIMIT),
        StatusTone::Warning);
  }
}

std::chrono::milliseconds key_wait(std::chrono::steady_clock::time_point last_tick,
                                   std::chrono::steady_clock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_tick);
  return std::max(TICK - elapsed, std::chrono::milliseconds{0});
}

Status run_event_loop(TuiApp& app, const relay::CliContext& ctx, Terminal& terminal) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_tick = Clock::now();
  bool first_pass = true;
  for (;;) {
    if (!first_pass) {
      if (Clock::now() - last_tick >= TICK) last_tick = Clock::now();
      if (automatic_refresh_due(app, local_now())) run_automatic_refresh(app, ctx);
    }
    first_pass = false;

    TRY_STATUS(terminal.draw([&](Frame& frame) { draw(app, frame); }));
    if (app.should_quit) return terminal.show_cursor();

    TRY_ASSIGN(const std::optional<KeyEvent> key, poll_key(key_wait(last_tick, Clock::now())));
    if (!key || key->kind == KeyEventKind::Release) continue;
    TRY_STATUS(route_key(app, ctx, *key));
  }
}

}  // namespace ferrylo::tui
