#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "relay/context.h"
#include "util/error.h"

namespace ferrylo::cli {

inline constexpr const char* PRIMARY_PROFILE = "ferrylo\\cli";
inline constexpr const char* FALLBACK_PROFILE = "ferrylo-cli";

// The dashboard lives in a layer above this one; the entry point hands it in.
using TuiRunner = Status (*)(const relay::CliContext& ctx);

// The whole command line: parse, answer help and completions at once, build the context,
// run the command. `words` are the arguments after the program name.
Status run(std::vector<std::string> words, TuiRunner tui = nullptr);

// The store, the configuration, the API base and the HTTP client, in that order.
Result<relay::CliContext> build_context(bool json);

// The start-up animation, played for a bare start on a terminal.
void play_intro();

// After an error line or the pretty help screen: waits for Enter when Explorer started us.
void pause_if_launched_from_explorer();

}  // namespace ferrylo::cli
