#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "relay/context.h"
#include "util/error.h"

namespace ferrylo::cli {

using relay::CliConfig;

inline constexpr const char* CONFIG_FILE_NAME = "ferrylo-cli.toml";

// Reads root/"ferrylo-cli.toml": a missing file is the default configuration; anything but a
// regular file, a file over 64 KiB, text that is not UTF-8 or another read error is an I/O error
// naming the file; a file that is not a valid configuration is "failed to parse CLI config at
// {path}: " and what is wrong (the TOML reader's description and line, or the key at fault).
Result<CliConfig> load_cli_config(const std::filesystem::path& root);

// The TOML text of a configuration: `transport_mode` first, `api_base_url` only when set.
std::string serialize_cli_config(const CliConfig& config);
// Replaces the file through a temporary file in the same folder, so a failed write never
// leaves a broken configuration behind.
Status write_cli_config(const std::filesystem::path& root, const CliConfig& config);

// FERRYLO_API_BASE_URL when set and not empty, else the configured URL, else the built-in
// endpoint; a value that is not UTF-8 is an error that says so.
Result<std::string> resolve_api_base(const CliConfig& config);

}  // namespace ferrylo::cli
