/*
 * Shows or changes the transport mode this device prefers. Showing reports the mode already loaded
 * in `ctx`, while setting writes a configuration under the storage root and reports the mode it
 * was given. Both use the same one-line form for JSON.
 */
#include "cli/commands.h"
#include "cli/config.h"
#include "console/color.h"
#include "console/print.h"
#include "model/transport_mode.h"
#include "storage/storage.h"

namespace ferrylo::cli {
namespace {

Status print_mode_json(model::TransportMode mode) {
  return console::print_json_line(
      {{"ok", true}, {"transport_mode", model::transport_mode_json(mode)}});
}

}  // namespace

Status show_transport(const CliContext& ctx) {
  const model::TransportMode mode = ctx.config.transport_mode;
  if (ctx.json) return print_mode_json(mode);
  console::print_banner("Transport preference for this CLI device.");
  console::print_section("Transport");
  console::print_field("CLI mode", model::as_str(mode));
  console::print_line(console::tag_info() +
                      " Use 'ferrylo-cli transport --mode auto|p2p|relay' to change it.");
  return {};
}

Status set_transport(const CliContext& ctx, model::TransportMode mode) {
  // Only the file's own URL is kept: the environment and the built-in endpoint are never written.
  const CliConfig updated{.transport_mode = mode, .api_base_url = ctx.config.api_base_url};
  // Written before anything is reported, so a failed write returns its error and no success
  // message appears.
  TRY_STATUS(write_cli_config(ctx.storage->root, updated));
  // `ctx.config` still holds the mode from before the write, so both reports use the argument.
  if (ctx.json) return print_mode_json(mode);
  console::print_ok_block("Transport preference updated",
                          {{"CLI mode", std::string(model::as_str(mode))},
                           {"Note",
                            "This advertises the preferred path for this device, even though CLI "
                            "orchestration still uses "
                            "the hosted relay session path today."}});
  return {};
}

}  // namespace ferrylo::cli
