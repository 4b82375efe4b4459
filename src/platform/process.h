#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ferrylo::platform {

// Keeps freed memory of up to a few megabytes in the process for the next allocation instead of
// handing it back to the system. libcurl allocates a transfer's receive buffer as it starts and
// frees it as it ends; with the allocator's defaults each buffer is fresh pages, a page fault for
// every page the download fills (a pull of 512 MiB in 512 KiB chunks: 70,000 page faults and 60 %
// more CPU time than with it). No benchmark of another command shows a cost (README, Dependencies).
void tune_allocator();

// The executable name of a running process (UTF-8, invalid bytes replaced), or none when
// the process does not exist or cannot be inspected.
std::optional<std::string> process_name(int pid);
// The name of this process's parent, or none when it has gone or lies outside our view.
std::optional<std::string> parent_process_name();

// True only for a name that is "explorer.exe" as a whole, ignoring ASCII letter case.
bool is_explorer_name(std::string_view name);
// Whether the program was started from the Windows shell, which closes the window when the
// program ends; never true for a Linux parent unless one was given that very name.
bool parent_is_explorer();

}  // namespace ferrylo::platform
