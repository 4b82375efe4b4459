#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tui/toolkit/buffer.h"

namespace ferrylo::tui {

enum class Direction { Vertical, Horizontal };

struct Constraint {
  enum class Kind { Length, Min, Percentage };
  Kind kind;
  uint16_t value;
  static Constraint length(uint16_t n) { return {Kind::Length, n}; }
  static Constraint min(uint16_t n) { return {Kind::Min, n}; }
  static Constraint percentage(uint16_t p) { return {Kind::Percentage, p}; }
};

// Splits `area` into one rectangle per constraint, in order (rows top to bottom, or columns
// left to right), covering it without gaps. Lengths and percentages (of the whole area) are met
// first, cut from the last when they alone do not fit; Min(n) rectangles take n, earlier ones
// first when room is short, and share what is left over evenly; without a Min rectangle the last
// one absorbs the remainder. Fractions are rounded at the edges between rectangles (halves up),
// so Lengths stay exact and 9%/82%/9% of 30 rows gives 3/24/3.
std::vector<Rect> split(const Rect& area, Direction direction,
                        std::span<const Constraint> constraints);

// A rectangle of `percent_x` by `percent_y` of `area`, centred in it.
Rect centered_rect(uint16_t percent_x, uint16_t percent_y, const Rect& area);

}  // namespace ferrylo::tui
