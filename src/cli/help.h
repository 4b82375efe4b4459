#pragma once

#include <string>
#include <string_view>

#include "cli/command.h"
#include "util/error.h"
#include "util/json_writer.h"

// The two commands that need no store: they work even when the data folder or the
// configuration file is broken.
namespace ferrylo::cli {

// The help object of JSON mode: `commands`, `name`, `notes`, `ok`, `tagline`.
util::JsonValue help_json();

// The help screen, or with `json` its object as one line. The runner pauses after the
// pretty screen when started from Explorer; this does not.
Status print_help(bool json);

// One command's part of the help: its usage rows and notes, or with `json` the object
// {command, notes, ok, usage}.
util::JsonValue command_help_json(std::string_view command);
Status print_command_help(std::string_view command, bool json);

// The completion script of `shell`, as printed: no white space before it, one line feed
// after it.
std::string completion_script(CompletionShell shell);
// Prints that script; JSON mode has no effect on it.
Status print_completions(CompletionShell shell);

}  // namespace ferrylo::cli
