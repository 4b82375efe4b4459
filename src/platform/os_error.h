#pragma once

#include <string>
#include <string_view>

namespace ferrylo::platform {

// The system's description of an errno value and the value itself, as in
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The name of an errno value's kind: "NotFound", "PermissionDenied", "AlreadyExists", ...;
// "Uncategorized" for a value without a kind of its own.
std::string_view io_error_kind_name(int err);

}  // namespace ferrylo::platform
