#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/folders.h"

// The folder that exports are written to, Windows' Downloads known folder in its XDG form.
namespace ferrylo::platform {

// XDG_DOWNLOAD_DIR from "user-dirs.dirs" in the configuration folder (RoamingAppData), else
// "~/Downloads" when that is a directory, else the home directory; none without a home. The
// configured folder is taken whether or not it exists yet (an export creates it).
std::optional<std::filesystem::path> downloads_dir(const FolderEnv& env = system_folder_env());

// The XDG_DOWNLOAD_DIR of a "user-dirs.dirs" text, in the two forms that format defines:
// "$HOME/..." (or "$HOME" alone) and an absolute path, with backslash escapes; the last valid
// line counts. None when no line gives one, or it is relative to a home that is unknown.
std::optional<std::filesystem::path> parse_user_download_dir(
    std::string_view text, const std::optional<std::filesystem::path>& home);

}  // namespace ferrylo::platform
