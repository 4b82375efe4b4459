#include "tui/run.h"

#include "tui/event_loop.h"
#include "tui/refresh.h"
#include "tui/state.h"
#include "tui/toolkit/terminal.h"

namespace ferrylo::tui {

Status run_tui(const relay::CliContext& ctx) {
  if (ctx.json) return util::fail_message("tui is only available in pretty mode");
  TuiApp app;
  // The first data is loaded before the terminal is touched, so its error prints plainly.
  TRY_STATUS(refresh(app, ctx));
  TRY_ASSIGN(TerminalGuard guard, TerminalGuard::enter());
  // Declared after the guard, so released before it.
  TRY_ASSIGN(Terminal terminal, Terminal::create());
  TRY_STATUS(terminal.clear());
  return run_event_loop(app, ctx, terminal);
}

}  // namespace ferrylo::tui
