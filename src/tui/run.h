#pragma once

#include "relay/context.h"
#include "util/error.h"

namespace ferrylo::tui {

// The `tui` command: loads the first data, then runs the full-screen dashboard until q or
// Ctrl+C, or until an action or the terminal fails; the terminal is given back as it was found
// on every way out.
Status run_tui(const relay::CliContext& ctx);

}  // namespace ferrylo::tui
