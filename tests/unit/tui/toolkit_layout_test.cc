/*
 * Checks how split() shares an area among length, min and percentage constraints, and how
 * centered_rect() places a box in the middle. The vertical cases come from one table that gives
 * the expected heights, and each result is then walked from top to bottom to show that the pieces
 * tile the area. The column split and the centred box compare whole rectangles, so a wrong origin
 * fails as well as a wrong size.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tui/toolkit/layout.h"

namespace ferrylo::tui {
namespace {

using C = Constraint;

// Sizes along the split direction.
std::vector<uint16_t> heights(const std::vector<Rect>& rects) {
  std::vector<uint16_t> out;
  for (const Rect& r : rects) out.push_back(r.height);
  return out;
}

TEST(LayoutSplit, SizesByConstraint) {
  struct Case {
    const char* name;
    uint16_t total;
    std::vector<Constraint> constraints;
    std::vector<uint16_t> sizes;
  } cases[] = {
      {"frame", 30, {C::length(5), C::min(12), C::length(3)}, {5, 22, 3}},
      {"frame at the smallest size", 24, {C::length(5), C::min(12), C::length(3)}, {5, 16, 3}},
      {"mins share what is left", 21, {C::min(2), C::length(4), C::min(5)}, {7, 4, 10}},
      {"quarters",
       100,
       {C::percentage(25), C::percentage(25), C::percentage(25), C::percentage(25)},
       {25, 25, 25, 25}},
      {"quarters of an odd size",
       99,
       {C::percentage(25), C::percentage(25), C::percentage(25), C::percentage(25)},
       {25, 25, 24, 25}},
      {"rounded thirds stay symmetric",
       30,
       {C::percentage(9), C::percentage(82), C::percentage(9)},
       {3, 24, 3}},
      {"length after a fraction stays exact",
       5,
       {C::percentage(50), C::length(2), C::min(0)},
       {3, 2, 0}},
      {"last absorbs the remainder", 10, {C::length(3), C::length(3)}, {3, 7}},
      {"lengths overflow: cut from the last",
       10,
       {C::length(6), C::min(3), C::length(6)},
       {6, 0, 4}},
      {"mins get what fits, in order", 16, {C::length(11), C::min(10)}, {11, 5}},
      {"two mins short of room", 16, {C::length(8), C::min(5), C::min(5)}, {8, 5, 3}},
      {"percentages above the whole", 10, {C::percentage(80), C::percentage(80)}, {8, 2}},
      {"nothing to split", 0, {C::length(3), C::min(1)}, {0, 0}},
  };
  for (const Case& c : cases) {
    // The origin is off zero so that a split that forgets to add the area's own x or y fails.
    const Rect area{2, 1, 40, c.total};
    const auto rects = split(area, Direction::Vertical, c.constraints);
    EXPECT_EQ(heights(rects), c.sizes) << c.name;
    // The pieces are stacked without gaps from the top and keep the other dimension.
    uint16_t y = area.y;
    for (const Rect& r : rects) {
      EXPECT_EQ(r.y, y) << c.name;
      EXPECT_EQ(r.x, 2) << c.name;
      EXPECT_EQ(r.width, 40) << c.name;
      y += r.height;
    }
    EXPECT_EQ(y, area.bottom()) << c.name;
  }
}

TEST(LayoutSplit, HorizontalSplitsColumns) {
  const std::vector<Constraint> cs{C::percentage(37), C::percentage(63)};
  const auto rects = split(Rect{0, 4, 100, 12}, Direction::Horizontal, cs);
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0], (Rect{0, 4, 37, 12}));
  EXPECT_EQ(rects[1], (Rect{37, 4, 63, 12}));
  // No constraints means no pieces, not one piece with the whole area.
  EXPECT_TRUE(split(Rect{0, 0, 10, 10}, Direction::Horizontal, {}).empty());
}

TEST(CenteredRect, MiddleCellOfThePercentageSplits) {
  // 9%/82%/9% of 30 rows and 8%/84%/8% of 100 columns.
  EXPECT_EQ(centered_rect(84, 82, Rect{0, 0, 100, 30}), (Rect{8, 3, 84, 24}));
  // The sides are 24% and 36%. Of 72 columns the edges 17.28 and 54.72 round to 17 and 55, a width
  // of 38; of 24 rows 8.64 and 15.36 round to 9 and 15, a height of 6.
  EXPECT_EQ(centered_rect(52, 28, Rect{0, 0, 72, 24}), (Rect{17, 9, 38, 6}));
  EXPECT_EQ(centered_rect(100, 100, Rect{3, 4, 10, 5}), (Rect{3, 4, 10, 5}));
  // A percentage above 100 is held to the area's own width.
  EXPECT_EQ(centered_rect(250, 50, Rect{0, 0, 10, 10}).width, 10);
}

}  // namespace
}  // namespace ferrylo::tui
