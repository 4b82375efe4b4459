/*
 * Wraps text in terminal colour sequences, or copies it unchanged when `color_enabled` says no.
 */
#include "console/color.h"

#include <cstdlib>

#include "platform/console.h"

namespace ferrylo::console {

bool color_enabled() {
  return std::getenv("NO_COLOR") == nullptr && platform::stdout_takes_terminal_codes();
}

std::string paint(std::string_view code, std::string_view text) {
  if (!color_enabled()) return std::string(text);
  std::string out;
  // The 7 covers the two characters that open the sequence, the 'm' and the four of the reset.
  out.reserve(text.size() + code.size() + 7);
  out += "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string tag_ok() {
  return paint("1;32", "[ok]");
}
std::string tag_warn() {
  return paint("1;33", "[warn]");
}
std::string tag_info() {
  return paint("1;36", "[info]");
}

}  // namespace ferrylo::console
