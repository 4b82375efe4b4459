#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace ferrylo::platform {

// The system's description of an errno value, as in "No such file or directory".
std::string os_error_text(int err);

// "failed to {action} {path}: {system's reason}", the path shown as a user reads it: an error of
// the file system says which file it is about.
StorageError path_error(std::string_view action, const std::filesystem::path& path, int err);

// The name of an errno value's kind: "NotFound", "PermissionDenied", "AlreadyExists", ...;
// "Uncategorized" for a value without a kind of its own.
std::string_view io_error_kind_name(int err);

}  // namespace ferrylo::platform
