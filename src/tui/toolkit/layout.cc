/*
 * Divides a rectangle along one axis by first solving all sizes as integers in fine units, then
 * turning their running sums into cell edges. Centring runs that division twice, on rows and then
 * on the columns of the middle row, and keeps the centre piece. No state outlives a call.
 */
#include "tui/toolkit/layout.h"

#include <algorithm>
#include <array>

namespace ferrylo::tui {

std::vector<Rect> split(const Rect& area, Direction direction,
                        std::span<const Constraint> constraints) {
  std::vector<Rect> out;
  // Past this return `size` has at least one element, which size.back() below relies on.
  if (constraints.empty()) return out;
  const bool vertical = direction == Direction::Vertical;
  const int64_t total = vertical ? area.height : area.width;

  // Sizes are kept exact in units of 1/unit cell, so that percentages and the shares of the Min
  // rectangles add up without drift; each edge is rounded once, which keeps Lengths exact and
  // makes symmetric splits symmetric.
  int64_t min_count = 0;
  for (const Constraint& c : constraints) min_count += c.kind == Constraint::Kind::Min;
  // The factor 100 keeps percentages whole and the Min count keeps the even shares whole: with two
  // Min rectangles a unit is 1/200 cell.
  const int64_t unit = 100 * std::max<int64_t>(1, min_count);
  const int64_t space = total * unit;

  std::vector<int64_t> size(constraints.size(), 0);
  int64_t fixed = 0, minimum = 0;
  for (size_t i = 0; i < constraints.size(); ++i) {
    const Constraint& c = constraints[i];
    switch (c.kind) {
      case Constraint::Kind::Length:
        size[i] = c.value * unit;
        break;
      case Constraint::Kind::Percentage:
        size[i] = total * c.value * (unit / 100);
        break;
      case Constraint::Kind::Min:
        minimum += c.value * unit;
        continue;
    }
    fixed += size[i];
  }

  if (fixed >= space) {
    // Lengths and percentages alone overflow: the first ones keep their size, the Min ones get
    // nothing.
    int64_t left = space;
    for (int64_t& s : size) left -= (s = std::min(s, left));
  } else {
    int64_t left = space - fixed;
    if (min_count == 0) {
      size.back() += left;
    } else if (minimum <= left) {
      // Length 3, Min 2, Min 2 over 10 cells: 1400 units are left, 800 are minimums, so each share
      // is 300 and each Min gets 700 (3.5 cells). The edges 3, 6.5 and 10 round to widths 3, 4, 3.
      const int64_t share = (left - minimum) / min_count;
      for (size_t i = 0; i < constraints.size(); ++i)
        if (constraints[i].kind == Constraint::Kind::Min)
          size[i] = constraints[i].value * unit + share;
    } else {
      // With 5 cells left, Min 3 and Min 4 get 3 and 2; any later Min gets 0.
      for (size_t i = 0; i < constraints.size(); ++i) {
        if (constraints[i].kind != Constraint::Kind::Min) continue;
        size[i] = std::min<int64_t>(constraints[i].value * unit, left);
        left -= size[i];
      }
    }
  }

  out.reserve(constraints.size());
  int64_t edge_exact = 0, edge = 0;
  const uint16_t start = vertical ? area.y : area.x;
  for (int64_t s : size) {
    edge_exact += s;
    const int64_t next = std::min(total, (edge_exact + unit / 2) / unit);
    const auto pos = static_cast<uint16_t>(start + edge);
    const auto len = static_cast<uint16_t>(next - edge);
    out.push_back(vertical ? Rect{area.x, pos, area.width, len}
                           : Rect{pos, area.y, len, area.height});
    edge = next;
  }
  return out;
}

Rect centered_rect(uint16_t percent_x, uint16_t percent_y, const Rect& area) {
  const auto thirds = [](uint16_t p) {
    p = std::min<uint16_t>(p, 100);
    // Halving rounds down: 81 gives sides of 9, and the last rectangle absorbs the spare 1%.
    const auto side = static_cast<uint16_t>((100 - p) / 2);
    return std::array{Constraint::percentage(side), Constraint::percentage(p),
                      Constraint::percentage(side)};
  };
  const auto rows = thirds(percent_y);
  const auto cols = thirds(percent_x);
  const Rect middle = split(area, Direction::Vertical, rows)[1];
  return split(middle, Direction::Horizontal, cols)[1];
}

}  // namespace ferrylo::tui
