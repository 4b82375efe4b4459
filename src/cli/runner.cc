/*
 * Takes the command line from words to a finished command. The JSON flags are stripped first, then
 * the rest is parsed; help and completions are answered at once, so they work even when no store
 * can be opened. Other commands get a context built from the store, its config, the relay address
 * and an HTTP client, and dispatch hands that context to the matching command function. An error
 * from a command passes through the relay address hint on its way out, while parse and setup
 * errors return as they are.
 */
#include "cli/runner.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include "cli/commands.h"
#include "cli/config.h"
#include "cli/error_hints.h"
#include "cli/help.h"
#include "console/print.h"
#include "console/terminal_text.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "storage/storage.h"

namespace ferrylo::cli {
namespace {

// The reason is empty unless the fallback profile was taken; both fallback fields are passed on
// into the context.
struct OpenedStore {
  std::shared_ptr<storage::Storage> storage;
  bool fallback = false;
  std::string fallback_reason;
};

// The fallback profile has a device id, pair token and items of its own: without a word on
// every run that takes it, a broken primary store would look like lost data.
void warn_fallback(const std::string& reason, const storage::Storage& fallback) {
  // The primary folder may have no path at all, in which case the warning says "(unknown)".
  const auto primary = storage::profile_root(PRIMARY_PROFILE);
  const std::string text = fmt::format(
      "[warn] The primary Ferrylo data folder {} cannot be used: {}. Using the fallback profile "
      "at {}, which has its own device id, pair token and items.",
      primary ? platform::path_display(*primary) : std::string("(unknown)"), reason,
      platform::path_display(fallback.root));
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", console::console_text(text).c_str());
  std::fflush(stderr);
}

// The fallback is tried only after the primary fails. The primary's error is kept throughout,
// since it becomes the fallback reason or, when both fail, the first half of the message.
Result<OpenedStore> open_cli_storage() {
  auto primary = storage::open_storage(PRIMARY_PROFILE);
  if (primary) return OpenedStore{std::move(*primary), false, {}};
  auto fallback = storage::open_storage(FALLBACK_PROFILE);
  if (fallback) {
    warn_fallback(primary.error().text(), **fallback);
    return OpenedStore{std::move(*fallback), true, primary.error().text()};
  }
  return util::fail_message(
      fmt::format("failed to open Ferrylo storage: primary path error: {}; fallback path error: {}",
                  primary.error().text(), fallback.error().text()));
}

Status dispatch(const CliCommand& command, const relay::CliContext& ctx, TuiRunner tui) {
  // `if constexpr` compiles just the branch for the visited type, so each may use fields that only
  // its own command has. A command type added without a branch lands in the last else and returns
  // success without doing anything.
  return std::visit(
      [&](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, CliCommand::Pair>) {
          return run_pair(ctx, c.token, c.reset, c.open);
        } else if constexpr (std::is_same_v<T, CliCommand::Send>) {
          return run_send(ctx, c.files);
        } else if constexpr (std::is_same_v<T, CliCommand::SendText>) {
          return run_send_text(ctx, c.text);
        } else if constexpr (std::is_same_v<T, CliCommand::SendBundle>) {
          return run_send_bundle(ctx, c);
        } else if constexpr (std::is_same_v<T, CliCommand::List>) {
          return run_list(ctx);
        } else if constexpr (std::is_same_v<T, CliCommand::Pull>) {
          return run_pull(ctx);
        } else if constexpr (std::is_same_v<T, CliCommand::Tui>) {
          // The dashboard is drawn with escape sequences and reads keys one by one.
          if (!ctx.json && platform::terminal_is_dumb()) {
            return util::fail_message(
                "tui needs a terminal that takes escape sequences, and TERM is dumb: run it in a "
                "terminal emulator (for this one, use 'ferrylo-cli status' or 'ferrylo-cli "
                "list')");
          }
          // A supplied dashboard also receives JSON runs, so it has to deal with ctx.json itself;
          // the two refusals below apply only when none was supplied.
          if (tui != nullptr) return tui(ctx);
          if (ctx.json) return util::fail_message("tui is only available in pretty mode");
          return util::fail_message("tui is not available in this build yet");
        } else if constexpr (std::is_same_v<T, CliCommand::Status>) {
          if (ctx.json && c.watch)
            return util::fail_message("status --watch is only available in pretty mode");
          return run_status(ctx, c.watch);
        } else if constexpr (std::is_same_v<T, CliCommand::Transport>) {
          return c.mode ? set_transport(ctx, *c.mode) : show_transport(ctx);
        } else {
          // Help and completions never reach here: they are answered before the store opens.
          return {};
        }
      },
      command.value);
}

}  // namespace

// Each step needs the one before it: the config is read from the root of whichever profile opened,
// and the relay address is resolved from that config before it is moved into the context. The
// first failure ends the build.
Result<relay::CliContext> build_context(bool json) {
  TRY_ASSIGN(OpenedStore store, open_cli_storage());
  TRY_ASSIGN(CliConfig config, load_cli_config(store.storage->root));
  TRY_ASSIGN(std::string api_base, resolve_api_base(config));
  TRY_ASSIGN(relay::HttpClient client, relay::HttpClient::create());
  return relay::CliContext{.api_base = std::move(api_base),
                           .config = std::move(config),
                           .storage = std::move(store.storage),
                           .client = std::move(client),
                           .json = json,
                           .storage_fallback = store.fallback,
                           .storage_fallback_reason = std::move(store.fallback_reason)};
}

Status run(std::vector<std::string> words, TuiRunner tui) {
  auto split = remove_json_flags(std::move(words));
  // A parse error returns here, before the intro or any access to the store.
  TRY_ASSIGN(CliCommand command, parse_command(split.words));

  // The intro is for a bare start on a capable terminal. Setting FERRYLO_NO_INTRO to any value,
  // even an empty one, turns it off.
  if (split.words.empty() && !split.json && std::getenv("FERRYLO_NO_INTRO") == nullptr &&
      platform::stdout_takes_terminal_codes()) {
    play_intro();
  }
  if (const auto* completions = std::get_if<CliCommand::Completions>(&command.value)) {
    return print_completions(completions->shell);
  }
  if (const auto* help = std::get_if<CliCommand::Help>(&command.value)) {
    TRY_STATUS(help->command ? print_command_help(*help->command, split.json)
                             : print_help(split.json));
    if (!split.json) pause_if_launched_from_explorer();
    return {};
  }
  // Ctrl+C ends the watch with success whenever it comes, also while the store still opens.
  std::optional<platform::InterruptScope> watch_interrupt;
  // The scope is declared outside this block so that it lasts until run returns, covering the
  // dispatch too. JSON runs get none, because dispatch refuses a JSON watch.
  if (const auto* status = std::get_if<CliCommand::Status>(&command.value);
      status != nullptr && status->watch && !split.json) {
    watch_interrupt.emplace();
  }
  TRY_ASSIGN(relay::CliContext ctx, build_context(split.json));
  Status done = dispatch(command, ctx, tui);
  // The hint needs the context, so it can be added only to failures that come after build_context.
  if (!done) return util::fail(with_relay_address_hint(ctx, std::move(done).error()));
  return done;
}

// Draws five frames of 85 ms each, about 0.4 seconds in all, and leaves the screen cleared.
void play_intro() {
  static constexpr const char* FILE = "                    [ file ]";
  static constexpr const char* TOP = "                  .------------.";
  static constexpr const char* NAME = "                  |  Ferrylo   |";
  static constexpr const char* SHARING = "                  | sharing... |";
  static constexpr const char* BOTTOM = "                  '------------'";
  static constexpr const char* PATH = "             desktop -> phone -> browser";
  for (int frame = 0; frame < 5; ++frame) {
    console::clear_screen();
    console::print_banner("Local-first handoff for your devices.");
    std::string text;
    for (int line = 0; line < 4; ++line) {
      // The label moves down one line per frame: frame 0 has it on the first of four lines, frame
      // 3 on the last. Frame 4 matches no line, so the file seems to have dropped into the box.
      if (line == frame) text += FILE;
      text += '\n';
    }
    text += fmt::format("{}\n{}\n", TOP, NAME);
    // Both forms take two lines, a bottom edge plus a blank or the sharing row plus the edge, so
    // the path below does not jump in the last frame.
    text += frame < 4 ? fmt::format("{}\n\n", BOTTOM) : fmt::format("{}\n{}\n", SHARING, BOTTOM);
    text += fmt::format("{}\n", PATH);
    console::print(text);
    // Without the flush a buffered frame might not show until after the sleep.
    console::flush_stdout();
    std::this_thread::sleep_for(std::chrono::milliseconds(85));
  }
  console::clear_screen();
}

// A console window that Explorer opened for the program closes when it exits, which would take the
// help text away unread. End of input ends the wait as Enter does.
void pause_if_launched_from_explorer() {
  if (!platform::parent_is_explorer()) return;
  console::print("\nPress Enter to close...");
  console::flush_stdout();
  std::string line;
  std::getline(std::cin, line);
}

}  // namespace ferrylo::cli
