#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferrylo::util {

// The longest file name that the systems the peers run all take, in bytes of UTF-8.
inline constexpr size_t MAX_FILE_NAME_BYTES = 255;

// A text made fit to be one path component on every system the peers run: each of
// " * / : < > ? \ | becomes '_', and so does each bidirectional control (which would make a
// name read differently from what it is, "txt.exe" as "exe.txt"), then white space and then dots
// are trimmed at both ends, then each control character becomes '_' (a line break or an escape
// is no part of a name any system shows whole), and a name longer than MAX_FILE_NAME_BYTES is
// cut as `fit_file_name` cuts it.
// The result may be empty; each caller has its own fallback name.
std::string sanitize_file_name(std::string_view name);

// Each control character (C0, DEL and C1) replaced by '_'; bytes that are not UTF-8 are kept.
std::string replace_control_characters(std::string_view text);

// The longest start of `text` of at most `max_bytes` that ends on a character boundary.
std::string_view cut_at_char_boundary(std::string_view text, size_t max_bytes);

// `name` when it fits `max_bytes`; else its stem cut at a character boundary, so that the stem
// and its extension (from the last '.', not a leading one) fit together. An extension that
// leaves no room for a stem is cut as a part of the name.
std::string fit_file_name(std::string_view name, size_t max_bytes = MAX_FILE_NAME_BYTES);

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
