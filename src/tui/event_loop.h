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
// action or a refresh waits for the relay or for the store's write lock, keys are read: Ctrl+C
// cancels the request and ends the dashboard at once; while no key is queued, the keys that
// need neither the relay nor a change of items act at once with a frame after each; every other
// key is queued, and once one is, every key after it too, q included. The queue is handled in
// typing order, each key in the mode the keys before it made; a q whose turn has come while the
// action before it talks to the relay (its local change made) ends the dashboard without
// waiting for the answer. Keys typed at a screen that the action's end took away (a composer
// whose note was sent) never act on the one that came instead. Keys come from `keys`.
Status run_event_loop(TuiApp& app, const relay::CliContext& ctx, Terminal& terminal,
                      KeyReader& keys = terminal_key_reader());

}  // namespace ferrylo::tui
