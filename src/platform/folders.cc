/*
 * Works out the per-user base folders from the environment, with the password database as the
 * second source for the home directory. The lookups go through the two functions of a FolderEnv,
 * and absolute_dir filters what they return, so that an unusable value leads to the next source.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace ferrylo::platform {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> process_getenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> passwd_home_of_euid() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit. The buffer then starts at 4096 bytes and doubles on
  // ERANGE up to 1 MiB, after which the lookup gives none.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr) return std::nullopt;
    // pw_dir points into buf, so the text is copied before the buffer goes.
    return std::string(pw.pw_dir);
  }
}

// A relative or empty value is ignored, as the XDG base directory rules ask.
std::optional<fs::path> absolute_dir(const std::optional<std::string>& value) {
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

}  // namespace

const FolderEnv& system_folder_env() {
  static const FolderEnv env{process_getenv, passwd_home_of_euid};
  return env;
}

std::optional<fs::path> home_dir(const FolderEnv& env) {
  if (auto home = absolute_dir(env.getenv("HOME"))) return home;
  return absolute_dir(env.passwd_home());
}

std::optional<fs::path> local_app_data_dir(const FolderEnv& env) {
  if (auto dir = absolute_dir(env.getenv("XDG_DATA_HOME"))) return dir;
  if (auto home = home_dir(env)) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> roaming_app_data_dir(const FolderEnv& env) {
  if (auto dir = absolute_dir(env.getenv("XDG_CONFIG_HOME"))) return dir;
  if (auto home = home_dir(env)) return *home / ".config";
  return std::nullopt;
}

}  // namespace ferrylo::platform
