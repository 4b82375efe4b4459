#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/toolkit/layout.h"
#include "tui/toolkit/style.h"
#include "tui/toolkit/widgets.h"

// The dashboard's colours and the panel every page and overlay is drawn in.
namespace ferrylo::tui {

inline constexpr Color ACCENT{112, 184, 255};
inline constexpr Color BACKGROUND{18, 25, 37};
inline constexpr Color CARD_BACKGROUND{24, 34, 49};
inline constexpr Color FOREGROUND{236, 242, 250};
inline constexpr Color MUTED{138, 156, 177};
inline constexpr Color SUCCESS{106, 214, 156};
inline constexpr Color WARNING{255, 190, 92};

inline constexpr std::string_view HIGHLIGHT_SYMBOL = ">> ";

Style body_style();       // FOREGROUND
Style muted_style();      // MUTED: second list lines, separators, hints
Style row_title_style();  // FOREGROUND, bold: first list lines
Style highlight_style();  // BACKGROUND on ACCENT, bold: the selected list row

// Rounded borders in ACCENT over a BACKGROUND area, " {title} " at the top left in
// FOREGROUND, bold.
Block panel_block(std::string_view title);

// A wrapped paragraph in FOREGROUND inside the panel titled `title`.
Paragraph panel_text(std::string_view text, std::string_view title);
// The same over parts that each start a line, read only as far as the panel shows (they must
// outlive the paragraph).
Paragraph panel_source(std::vector<std::string_view> parts, std::string_view title);

// The placeholder of a page while no data has loaded: the message centred in "Loading".
Paragraph render_loading_panel(std::string_view message);

// A list in the dashboard's look (highlight style and symbol), with its items and block.
List themed_list(std::vector<ListItem> items, std::optional<Block> block);

// A two-line list row: the title line bold in FOREGROUND, the detail line in MUTED.
ListItem two_line_row(std::string title, std::string detail);

}  // namespace ferrylo::tui
