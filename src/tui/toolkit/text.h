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

// What marks a text cut to fit: one column wide.
inline constexpr std::string_view ELLIPSIS = "\u2026";

// `text` as it fits in `width` columns: whole when it fits, else its longest start that leaves a
// column for ELLIPSIS, then ELLIPSIS. Reads the text only as far as `width` columns.
std::string fit_width(std::string_view text, uint16_t width);
// The same, but a text too wide keeps its end as well as its start around ELLIPSIS (about a
// third of the width for the end), so that a file name keeps its extension.
std::string squeeze_middle(std::string_view text, uint16_t width);

}  // namespace ferrylo::tui
