#pragma once

#include <cstdint>
#include <optional>

namespace ferrylo::tui {

struct Color {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Color&) const = default;
};

enum Modifier : uint8_t { NONE = 0, BOLD = 1, UNDERLINED = 2 };

// A style that names no colour leaves the colour the layers below set.
struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  uint8_t add_modifiers = NONE;

  // `other` laid over this one: its colours win where it names one, modifiers add up.
  Style patch(const Style& other) const;
  static Style with_fg(Color c) { return Style{c, std::nullopt, NONE}; }
  static Style with_bg(Color c) { return Style{std::nullopt, c, NONE}; }
  Style fg_color(Color c) const {
    Style s = *this;
    s.fg = c;
    return s;
  }
  Style bg_color(Color c) const {
    Style s = *this;
    s.bg = c;
    return s;
  }
  Style bold() const {
    Style s = *this;
    s.add_modifiers |= BOLD;
    return s;
  }
  Style underlined() const {
    Style s = *this;
    s.add_modifiers |= UNDERLINED;
    return s;
  }

  bool operator==(const Style&) const = default;
};

}  // namespace ferrylo::tui
