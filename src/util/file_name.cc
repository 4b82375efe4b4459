#include "util/file_name.h"

#include "util/utf8.h"

namespace ferrylo::util {

std::string sanitize_file_name(std::string_view name) {
  std::string replaced(name);
  for (char& c : replaced) {
    if (is_reserved_file_name_char(static_cast<unsigned char>(c))) c = '_';
  }
  std::string_view trimmed = trim_unicode_whitespace(replaced);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

}  // namespace ferrylo::util
