#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/toolkit/style.h"

namespace ferrylo::tui {

enum class Alignment { Left, Center };

struct Span {
  std::string content;
  Style style;
};

struct Line {
  std::vector<Span> spans;
  Style style;  // under every span's own
  std::optional<Alignment> alignment;

  Line() = default;
  Line(std::string text, Style style = {});  // one span
  explicit Line(std::vector<Span> spans, Style style = {});
  uint16_t width() const;
};

// Lines of styled text; a '\n' in a text given to `from` starts a new line.
struct Text {
  std::vector<Line> lines;

  static Text from(std::string_view raw, Style style = {});
  Text& push(Line line);
};

}  // namespace ferrylo::tui
