#include "tui/run.h"

#include <chrono>

#include "platform/console.h"
#include "relay/http_client.h"
#include "tui/event_loop.h"
#include "tui/refresh.h"
#include "tui/state.h"
#include "tui/toolkit/terminal.h"

namespace ferrylo::tui {
namespace {

constexpr std::chrono::seconds STARTUP_RELAY_WAIT{3};

}  // namespace

Status run_tui(const relay::CliContext& ctx) {
  if (ctx.json) return util::fail_message("tui is only available in pretty mode");
  // Checked before anything is loaded: the dashboard reads keys from standard input and draws
  // on standard output.
  if (!platform::is_terminal(platform::StdStream::Input) ||
      !platform::is_terminal(platform::StdStream::Output)) {
    return util::fail_message(
        "tui needs a terminal: run it with standard input and output on one, not redirected "
        "(for scripts, use 'ferrylo-cli status' or 'ferrylo-cli list')");
  }
  TuiApp app;
  // The first data is loaded before the terminal is touched, so its error prints plainly. A relay
  // that does not answer soon is left for the dashboard's own refreshes, which keys can end.
  {
    const auto give_up = std::chrono::steady_clock::now() + STARTUP_RELAY_WAIT;
    const relay::WaitHook before =
        ctx.client.set_wait_hook([give_up] { return std::chrono::steady_clock::now() >= give_up; });
    const Status first = refresh(app, ctx);
    ctx.client.set_wait_hook(before);
    TRY_STATUS(first);
  }
  TRY_ASSIGN(TerminalGuard guard, TerminalGuard::enter());
  // Declared after the guard, so released before it.
  TRY_ASSIGN(Terminal terminal, Terminal::create());
  TRY_STATUS(terminal.clear());
  return run_event_loop(app, ctx, terminal);
}

}  // namespace ferrylo::tui
