// Commands whose bodies are still to come; each fails plainly until it lands.
#include "cli/commands.h"

namespace ferrylo::cli {
namespace {

Status not_yet(const char* word) {
  return util::fail_message(std::string(word) + " is not available in this build yet");
}

}  // namespace

Status run_tui(const CliContext& ctx) {
  if (ctx.json) return util::fail_message("tui is only available in pretty mode");
  return not_yet("tui");
}

}  // namespace ferrylo::cli
