#include "console/qr.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace ferrylo::console {
namespace {

std::vector<std::string> lines_of(const std::string& block) {
  std::vector<std::string> lines;
  std::istringstream in(block);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One character per module: '#' dark, '.' light; fails the test on any other cell.
std::vector<std::string> modules_of(const std::vector<std::string>& lines) {
  std::vector<std::string> grid;
  for (const std::string& line : lines) {
    std::string row;
    for (size_t i = 0; i < line.size();) {
      if (line.compare(i, QR_DARK_CELL.size(), QR_DARK_CELL) == 0) {
        row += '#';
        i += QR_DARK_CELL.size();
      } else if (line.compare(i, 2, "  ") == 0) {
        row += '.';
        i += 2;
      } else {
        ADD_FAILURE() << "unexpected cell in: " << line;
        return grid;
      }
    }
    grid.push_back(row);
  }
  return grid;
}

TEST(TerminalQrCode, DrawsTheSymbolWithATwoModuleQuietZone) {
  struct Case {
    std::string text;
    size_t modules;  // per side, by the QR version the text needs
  } cases[] = {
      {"HELLO WORLD", 21},                                           // version 1
      {"https://ferrylo.invalid/pair?token=HX-AB12-CD34-EF56", 33},  // version 4 at Medium
  };
  for (const Case& c : cases) {
    auto block = terminal_qr_code(c.text);
    ASSERT_TRUE(block) << c.text;
    ASSERT_TRUE(block->ends_with("\n")) << c.text;
    const auto grid = modules_of(lines_of(*block));
    ASSERT_EQ(grid.size(), c.modules + 4) << c.text;
    for (const std::string& row : grid) ASSERT_EQ(row.size(), c.modules + 4) << c.text;
    // Quiet zone: two light rows and columns on every side.
    const std::string light(c.modules + 4, '.');
    EXPECT_EQ(grid[0], light);
    EXPECT_EQ(grid[1], light);
    EXPECT_EQ(grid[c.modules + 2], light);
    EXPECT_EQ(grid[c.modules + 3], light);
    for (const std::string& row : grid) {
      EXPECT_EQ(row.substr(0, 2), "..") << c.text;
      EXPECT_EQ(row.substr(c.modules + 2), "..") << c.text;
    }
    // The top-left finder pattern: a dark ring of 7, a light ring, a dark 3x3 core.
    EXPECT_EQ(grid[2].substr(2, 8), "#######.") << c.text;
    EXPECT_EQ(grid[3].substr(2, 8), "#.....#.") << c.text;
    EXPECT_EQ(grid[4].substr(2, 8), "#.###.#.") << c.text;
  }
}

TEST(TerminalQrCode, TextBeyondVersion40Fails) {
  auto block = terminal_qr_code(std::string(3000, 'x'));
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().text(), "failed to encode terminal QR code");
}

}  // namespace
}  // namespace ferrylo::console
