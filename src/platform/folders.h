#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// The per-user folders that Windows calls LocalAppData and RoamingAppData, in their XDG form.
namespace ferrylo::platform {

// Where the folder lookups read from; tests substitute both.
struct FolderEnv {
  // An environment variable's value, none when it is unset.
  std::function<std::optional<std::string>(const char* name)> getenv;
  // The home directory of the effective user in the password database.
  std::function<std::optional<std::string>()> passwd_home;
};

// The process environment and the password database.
const FolderEnv& system_folder_env();

// $HOME when it is an absolute path, else the password database's home directory.
std::optional<std::filesystem::path> home_dir(const FolderEnv& env = system_folder_env());

// LocalAppData: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
std::optional<std::filesystem::path> local_app_data_dir(const FolderEnv& env = system_folder_env());

// RoamingAppData: $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
std::optional<std::filesystem::path> roaming_app_data_dir(
    const FolderEnv& env = system_folder_env());

}  // namespace ferrylo::platform
