/*
 * Layers one style over another; patching can set modifier bits but never clears them.
 */
#include "tui/toolkit/style.h"

namespace ferrylo::tui {

Style Style::patch(const Style& other) const {
  Style s = *this;
  if (other.fg) s.fg = other.fg;
  if (other.bg) s.bg = other.bg;
  s.add_modifiers |= other.add_modifiers;
  return s;
}

}  // namespace ferrylo::tui
