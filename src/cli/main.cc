#include <cstdio>

#include "cli/command.h"
#include "cli/runner.h"
#include "console/text.h"
#include "platform/console.h"
#include "tui/run.h"

int main(int argc, char** argv) {
  using namespace ferrylo;
  platform::init_process_console();
  auto result = cli::run(cli::collect_args(argc, argv), &tui::run_tui);
  if (result) return 0;
  std::fflush(stdout);
  // Errors may carry a relay's text or a peer's name: harmless on a terminal, unchanged in a file.
  const std::string text = console::console_text(result.error().text(), platform::StdStream::Error);
  std::fprintf(stderr, "Ferrylo CLI error: %s\n", text.c_str());
  std::fflush(stderr);
  cli::pause_if_launched_from_explorer();
  return 1;
}
