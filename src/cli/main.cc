#include <cstdio>
#include <new>

#include "cli/command.h"
#include "cli/runner.h"
#include "console/print.h"
#include "console/terminal_text.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "tui/run.h"

int main(int argc, char** argv) {
  using namespace ferrylo;
  platform::tune_allocator();
  platform::init_process_console();
  // Memory that cannot be had unwinds the command (its partial files removed, the terminal
  // restored) and fails it like any other error.
  auto result = [&]() -> Status {
    try {
      return cli::run(cli::collect_args(argc, argv), &tui::run_tui);
    } catch (const std::bad_alloc&) {
      return util::fail(StorageError::io("not enough memory"));
    }
  }();
  std::fflush(stdout);
  // Ctrl+C cancelled a wait and the command has unwound (its partial files are gone): end as
  // Ctrl+C ends a program, without an error line, saying only what the command kept.
  if (platform::interrupt_requested()) {
    platform::say_interrupt_report();
    platform::end_as_interrupted();
  }
  const Status output = console::stdout_status();
  if (result && output) return 0;
  // A command that printed everything it had but could not deliver it has failed too.
  const StorageError& error = result ? output.error() : result.error();
  if (!output && error == output.error() && console::stdout_reader_gone()) return 1;
  // Errors may carry a relay's text or a peer's name, made harmless wherever stderr leads.
  const std::string text = console::console_text(error.text());
  std::fprintf(stderr, "Ferrylo CLI error: %s\n", text.c_str());
  std::fflush(stderr);
  cli::pause_if_launched_from_explorer();
  return 1;
}
