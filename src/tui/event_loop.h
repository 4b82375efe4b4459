#pragma once

#include <chrono>

#include "relay/context.h"
#include "tui/state.h"
#include "tui/toolkit/terminal.h"
#include "util/error.h"

// The dashboard's loop: keep the tick, refresh by itself, draw, wait briefly for a key, route it.
namespace ferrylo::tui {

inline constexpr std::chrono::milliseconds TICK{120};
inline constexpr int64_t AUTO_REFRESH_SECONDS = 3;
inline constexpr size_t REFRESH_ERROR_LIMIT = 120;

// No overlay, no filter edit, and no refresh yet or the last one at least 3 whole seconds
// before `now` (one later than `now`, after the clock was set back, is not due).
bool automatic_refresh_due(const TuiApp& app, const LocalTime& now);

// The automatic refresh: a failure only shows in the status line, and the next pass retries.
// True when it succeeded.
bool run_automatic_refresh(TuiApp& app, const relay::CliContext& ctx);

// How long to wait for a key: what is left of the tick that began at `last_tick`.
std::chrono::milliseconds key_wait(std::chrono::steady_clock::time_point last_tick,
                                   std::chrono::steady_clock::time_point now);

// Runs until the state asks to quit (success) or an action or the terminal fails; the first
// frame is drawn at once. All input already waiting is handled before a frame is drawn. While an
// action or a refresh waits for the relay or for the store's write lock, keys are read: Ctrl+C,
// and q where it quits, cancel the request and end the dashboard; the keys that need neither the
// relay nor a change of items act at once with a frame after each; the others are handled after
// the action in the mode they were typed in, and dropped when that mode is gone. Keys keep their
// order: once one waits, those after it wait too.
Status run_event_loop(TuiApp& app, const relay::CliContext& ctx, Terminal& terminal);

}  // namespace ferrylo::tui
