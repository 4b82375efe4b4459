#pragma once

#include <string>
#include <string_view>

namespace ferrylo::util {

// A text made fit to be one path component on every system the peers run: each of
// " * / : < > ? \ | becomes '_', and so does each bidirectional control (which would make a
// name read differently from what it is, "txt.exe" as "exe.txt"), then white space and then dots
// are trimmed at both ends.
// The result may be empty; each caller has its own fallback name.
std::string sanitize_file_name(std::string_view name);

// One of the nine characters that no file name on those systems may hold.
constexpr bool is_reserved_file_name_char(char32_t c) {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace ferrylo::util
