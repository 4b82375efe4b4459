// Commands whose bodies are still to come; each fails plainly until it lands.
#include "cli/commands.h"

namespace ferrylo::cli {
namespace {

Status not_yet(const char* word) {
  return util::fail_message(std::string(word) + " is not available in this build yet");
}

}  // namespace

Status run_pair(const CliContext&, const std::optional<std::string>&, bool, bool) {
  return not_yet("pair");
}
Status run_send(const CliContext&, const std::vector<std::string>&) {
  return not_yet("send");
}
Status run_send_text(const CliContext&, const std::optional<std::string>&) {
  return not_yet("send-text");
}
Status run_send_bundle(const CliContext&, const CliCommand::SendBundle&) {
  return not_yet("send-bundle");
}
Status run_pull(const CliContext&) {
  return not_yet("pull");
}
Status run_tui(const CliContext& ctx) {
  if (ctx.json) return util::fail_message("tui is only available in pretty mode");
  return not_yet("tui");
}

}  // namespace ferrylo::cli
