/*
 * Entry points that carry out a parsed command: each takes the shared context plus what its
 * command needs, and reports success or failure through Status.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "model/enums.h"
#include "relay/context.h"
#include "util/error.h"

// The command bodies the runner dispatches to, one file each.
namespace ferrylo::cli {

using relay::CliContext;

Status run_pair(const CliContext& ctx, const std::optional<std::string>& token, bool reset,
                bool open);
Status run_send(const CliContext& ctx, const std::vector<std::string>& files);
Status run_send_text(const CliContext& ctx, const std::optional<std::string>& text);
Status run_send_bundle(const CliContext& ctx, const CliCommand::SendBundle& args);
Status run_list(const CliContext& ctx);
Status run_pull(const CliContext& ctx);
Status run_status(const CliContext& ctx, bool watch);
// Answers a CliCommand::Transport that has no mode; one that has a mode belongs to set_transport.
Status show_transport(const CliContext& ctx);
Status set_transport(const CliContext& ctx, model::TransportMode mode);

}  // namespace ferrylo::cli
