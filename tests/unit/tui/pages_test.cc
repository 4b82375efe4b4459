/*
 * Draws the pages of the terminal interface into memory and reads the result back as text,
 * positions and colours. A test builds a snapshot, puts it into a TuiApp, sets the page, filter,
 * focus or selection, renders, and then searches the buffer with find and shows or looks at single
 * cells. The functions that just return text, such as activity_title, session_pulse_text and
 * help_text, are called directly. The compact QR code is compared module by module with one made
 * by qrcodegen. Many row and column numbers rest on the body starting at row 5 with a one-cell
 * border around each panel.
 */
#include "tui/pages.h"

#include <gtest/gtest.h>

#include <array>
#include <qrcodegen.hpp>
#include <string>

#include "model/capture.h"
#include "tui/devices_help.h"
#include "tui/theme.h"
#include "tui/toolkit/layout.h"
#include "util/utf8.h"
#include "views_fixture.h"

namespace ferrylo::tui {
namespace {

using namespace testing;

// The default age of 300 seconds prints as "5m ago", which the activity tests rely on.
storage::SyncLogEntry log_entry(std::string op, std::string item_id, util::JsonValue payload,
                                int64_t age_seconds = 300) {
  // Initialisers in braces run in the order written, so the id reads item_id before the later line
  // moves it away. Putting the move first would break the id.
  return {.id = "log-" + item_id,
          .device_id = "3f2b8c1e-5d6a-4b7c-8e9f-9a7d4c2e1b0f",
          .item_id = std::move(item_id),
          .op = std::move(op),
          .updated_at = seconds_ago(age_seconds),
          .payload = std::move(payload)};
}

// Calls draw_page for one body rectangle of a chosen size, which lets a test control the width
// exactly. The buffer reaches from the origin to the body's right and bottom edges, so a body with
// an offset still fits. The casts are needed because adding two uint16_t values gives an int,
// which braces refuse to narrow.
Buffer render_body(const TuiApp& app, const Rect& body) {
  Buffer buf(Rect{0, 0, static_cast<uint16_t>(body.x + body.width),
                  static_cast<uint16_t>(body.y + body.height)});
  Frame frame(buf);
  draw_page(app, frame, body);
  return buf;
}

TEST(Pages, WithoutASnapshotTheDataPagesShowOnlyTheirLoadingPanels) {
  struct Case {
    TuiPage page;
    std::string_view message;
  } cases[] = {{TuiPage::Dashboard, "Loading Ferrylo state..."},
               {TuiPage::Stream, "Loading Ferrylo stream..."},
               {TuiPage::Devices, "Loading Ferrylo devices..."}};
  // ASSERT_TRUE comes before the positions are read, since find gives an empty result when the
  // text is not on screen.
  for (const auto& c : cases) {
    const Buffer buf = render(app_with(std::nullopt, c.page));
    const auto loading = find(buf, " Loading ");
    const auto message = find(buf, c.message);
    ASSERT_TRUE(loading && message) << c.message << "\n" << screen(buf);
    // The body is rows 5 to 26; the message is centred on the panel's first inner row.
    EXPECT_EQ(loading->y, 5);
    EXPECT_EQ(message->y, 6);
    // The panel is 98 cells wide inside its border. "Loading Ferrylo state..." has 24 characters,
    // so it starts at 1 + 74 / 2 = 38; the stream message has 25, and integer division puts it at
    // 37.
    EXPECT_EQ(message->x, 1 + (98 - c.message.size()) / 2);
    EXPECT_EQ(buf.at(message->x, 6).fg, FOREGROUND);
    // None of the panels that need a snapshot may be drawn next to the loading one.
    EXPECT_FALSE(shows(buf, " Recent activity ") || shows(buf, " Preview") ||
                 shows(buf, " Local device "));
  }
  // The help page has no use for a snapshot, so it shows its text at once.
  EXPECT_TRUE(shows(render(app_with(std::nullopt, TuiPage::Help)), " Keymap and notes "));
}

// The three cases are a remote with data, a remote that reports zeros, and no remote status at
// all. The number of linked devices is one less than the first argument of remote_status, 3 giving
// 2, but zero stays zero. Without a remote status the stream card says "offline" while the device
// card still shows 0.
TEST(Pages, DashboardCardsShowCountsOrTheirOfflineValues) {
  TuiSnapshot online = snapshot({text_item("a", "a"), text_item("b", "b"), text_item("c", "c")},
                                remote_status(3, 12));
  // The last card takes its age from this entry; the cases without any activity show "quiet".
  online.recent_activity = {log_entry("upsert", "a", {{"name", "a"}}, 300)};
  struct Case {
    TuiSnapshot snap;
    std::array<std::string, 4> values;
    std::string summary;
  } cases[] = {
      {online, {"3", "12", "2", "5m ago"}, "2 paired peers, 12 item(s), connected"},
      {snapshot({}, remote_status(0, 0)),
       {"0", "0", "0", "quiet"},
       "0 paired peers, 0 item(s), waiting"},
      {snapshot({}), {"0", "offline", "0", "quiet"}, "Remote status unavailable right now."},
  };
  constexpr std::array<std::string_view, 4> titles{" Local cache ", " Remote stream ",
                                                   " Linked devices ", " Last sync activity "};
  const std::array<Color, 4> colors{ACCENT, SUCCESS, WARNING, FOREGROUND};
  for (const auto& c : cases) {
    const Buffer buf = render(app_with(c.snap));
    for (size_t i = 0; i < 4; ++i) {
      const auto title = find(buf, titles[i]);
      ASSERT_TRUE(title) << titles[i];
      // Four columns of 25 cells; the value on the card's first inner row.
      EXPECT_EQ(title->x, 25 * i + 1) << titles[i];
      // The value starts one cell right of the card's left border: the third card, i = 2, has its
      // border at column 50 and its value at 51. Row 6 lies just below the top border.
      const uint16_t x = static_cast<uint16_t>(25 * i + 1), y = 6;
      std::string value;
      // One cell holds one character, and the expected values are plain ASCII, so their byte
      // length is also the number of cells to read.
      for (uint16_t k = 0; k < c.values[i].size(); ++k) value += buf.at(x + k, y).symbol;
      EXPECT_EQ(value, c.values[i]) << titles[i];
      EXPECT_EQ(buf.at(x, y).fg, colors[i]) << titles[i];
      EXPECT_EQ(buf.at(x, y).modifiers, BOLD) << titles[i];
      EXPECT_EQ(buf.at(x, y).bg, CARD_BACKGROUND) << titles[i];
      // The cell to the left of the value is the card's border, which shares the value's colour.
      EXPECT_EQ(buf.at(x - 1, y).fg, colors[i]) << "border of " << titles[i];
    }
    EXPECT_TRUE(shows(buf, "Items ready on this"));
    EXPECT_TRUE(shows(buf, c.summary)) << c.summary;
  }
}

// The title uses the payload's name, then the payload's item_id in full, then the entry's own
// item_id shortened to its first six and last four characters. A name that is not a string, like
// 7, is passed over, and a payload that is an array counts as having no fields. Long names keep 28
// characters and get three dots, and a line feed becomes a space. The kind in the detail comes
// from "type"; "item_type" has no effect, so the first case reads "item".
TEST(Pages, ActivityRowsNameTheEntry) {
  const std::string long_name = "a-very-long-file-name-that-keeps-going.pdf";
  struct Case {
    storage::SyncLogEntry entry;
    std::string title_end;
    std::string detail;
  } cases[] = {
      {log_entry("upsert", "item-1", {{"name", long_name}, {"item_type", "file"}}),
       "UPSERT a-very-long-file-name-that-k...", "item  |  device 3f2b8c..1b0f  |  item item-1"},
      {log_entry("delete", "0123456789abcdef", {{"item_id", "0123456789abcdef"}}),
       "DELETE 0123456789abcdef", "item  |  device 3f2b8c..1b0f  |  item 012345..cdef"},
      {log_entry("delete", "0123456789abcdef", {{"name", 7}, {"type", "image"}}),
       "DELETE 012345..cdef", "image  |  device 3f2b8c..1b0f  |  item 012345..cdef"},
      {log_entry("upsert", "x", util::JsonValue::array()), "UPSERT x",
       "item  |  device 3f2b8c..1b0f  |  item x"},
      {log_entry("upsert", "x", {{"name", "two\nlines"}}), "UPSERT two lines",
       "item  |  device 3f2b8c..1b0f  |  item x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(activity_title(c.entry), "5m ago  " + c.title_end);
    EXPECT_EQ(activity_detail(c.entry), c.detail);
  }
}

TEST(Pages, RecentActivityListsEntriesNewestFirstOrItsPlaceholder) {
  TuiSnapshot snap = snapshot({});
  const Buffer empty = render(app_with(snap));
  const auto placeholder = find(empty, "No local activity yet. Import, send, or pull something");
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(empty.at(placeholder->x, placeholder->y).fg, MUTED);

  // The entries go in with the newest first, and the page is expected to keep that order.
  snap.recent_activity = {log_entry("delete", "new", {{"item_id", "new"}}, 10),
                          log_entry("upsert", "old", {{"name", "old.txt"}}, 7200)};
  const Buffer buf = render(app_with(snap));
  const auto first = find(buf, "10s ago  DELETE new");
  const auto second = find(buf, "2h ago  UPSERT old.txt");
  ASSERT_TRUE(first && second) << screen(buf);
  // An entry takes two rows, its title and below it the muted detail, so the next title is two
  // rows down.
  EXPECT_EQ(second->y, first->y + 2);
  EXPECT_EQ(buf.at(first->x, first->y).fg, FOREGROUND);
  EXPECT_EQ(buf.at(first->x, first->y).modifiers, NONE);
  EXPECT_EQ(buf.at(first->x, first->y + 1).fg, MUTED);
  // This list has no selection, so the marker of the selectable lists must not appear.
  EXPECT_FALSE(shows(buf, ">> "));
}

// The counts follow the dashboard's rule, so remote_status(2, 5) reads "1 paired peers"; the noun
// stays plural.
TEST(Pages, SessionPulseText) {
  TuiSnapshot snap = snapshot({}, remote_status(2, 5));
  snap.status.transport_mode = model::TransportMode::P2p;
  snap.status.storage_fallback = true;
  EXPECT_EQ(session_pulse_text(snap),
            "Device: Ferrylo 3f2b8c1e\n"
            "Pair token: HX-AB12-CD34-EF56\n"
            "Pair URL: " +
                pair_url_text(snap) +
                "\n"
                "Transport: p2p\n"
                "Storage: fallback profile\n"
                "\n"
                "Session summary\n"
                "1 paired peers, 5 item(s), connected\n"
                "\n"
                "Quick actions\n"
                "o open pair page\n"
                "p pull from relay\n"
                "r refresh now");
  // The expected text above calls pair_url_text itself and would accept any URL, so the token at
  // its end is checked here.
  EXPECT_TRUE(pair_url_text(snap).ends_with("?token=HX-AB12-CD34-EF56"));
}

// The cases run from the strongest rule to the weakest. While editing, the title shows the text
// being typed, "repo", and not the filter in force, "rep". A filter in force hides the focus mark
// and is quoted with its spaces, whereas a filter of spaces alone counts as none.
TEST(Pages, StreamListTitleFollowsTheFilterAndFocus) {
  struct Case {
    bool editing, focused;
    std::string filter, input;
    std::string title;
  } cases[] = {
      {true, true, "rep", "repo", " Stream filter: repo "},
      {false, true, " Rep ", "", " Stream filtered by ' Rep ' "},
      {false, true, "   ", "", " Stream \u2022 active "},
      {false, false, "", "", " Stream "},
  };
  for (const auto& c : cases) {
    TuiApp app = app_with(snapshot({text_item("a", "Report")}), TuiPage::Stream);
    app.filter_editing = c.editing;
    app.page_focused = c.focused;
    app.filter = c.filter;
    app.filter_input = c.input;
    const Buffer buf = render(app);
    // The title must stand directly between the rounded corner and the border line, so extra text
    // on either side fails the test.
    EXPECT_TRUE(buf.row_text(5).starts_with("\u256d" + c.title + "\u2500")) << screen(buf);
  }
}

// The snapshot holds four items and the filter keeps two. The selection counts within the filtered
// rows, so index 1 is "Receipt two", although index 1 of the snapshot is "Note".
TEST(Pages, StreamRowsHighlightTheSelectedFilteredRow) {
  storage::ItemView blank_label = text_item("t2", "Receipt two");
  blank_label.semantic_context.emplace();
  blank_label.semantic_context->primary_label = "   ";
  blank_label.intent_state = model::IntentState::Completed;
  TuiApp app = app_with(snapshot({text_item("t1", "Receipt one"), text_item("n1", "Note"),
                                  blank_label, text_item("n2", "Other")}),
                        TuiPage::Stream);
  app.filter = "receipt";
  app.selected_item = 1;
  app.page_focused = true;
  const Buffer buf = render(app, 160, 30);

  const auto first = find(buf, "Receipt one");
  const auto selected = find(buf, ">> Receipt two");
  ASSERT_TRUE(first && selected) << screen(buf);
  EXPECT_EQ(selected->y, first->y + 2);
  EXPECT_FALSE(shows(buf, "Note"));
  EXPECT_EQ(buf.at(first->x, first->y).fg, FOREGROUND);
  EXPECT_EQ(buf.at(first->x, first->y).modifiers, BOLD);
  EXPECT_EQ(buf.at(first->x, first->y + 1).fg, MUTED);
  EXPECT_EQ(find(buf, "TEXT  |  Smart Ferry  |  captured  |  1m ago")->y, first->y + 1);
  // The marker ">> " is three cells wide, so the name begins at offset 3.
  const Cell& highlighted = buf.at(selected->x + 3, selected->y);
  EXPECT_EQ(highlighted.fg, BACKGROUND);
  EXPECT_EQ(highlighted.bg, ACCENT);
  // The list row shows the stored label even when blank; the preview replaces it.
  EXPECT_TRUE(shows(buf, "TEXT  |       |  done  |  1m ago"));
  EXPECT_TRUE(shows(buf, " Preview \u2022 active: Receipt two "));
  EXPECT_TRUE(shows(buf, "Smart label: Smart Ferry"));
  // The number in the title counts the rows left by the filter, not the items in the snapshot.
  EXPECT_TRUE(shows(buf, " Stream (2) "));
}

TEST(Pages, StreamFilterMatchingNothingLeavesAnEmptyListAndNoPreview) {
  TuiApp app = app_with(snapshot({text_item("t1", "Receipt")}), TuiPage::Stream);
  app.filter = "zzz";
  const Buffer buf = render(app);
  EXPECT_TRUE(shows(buf, " Stream (0) "));
  EXPECT_TRUE(shows(buf, " Stream filtered by 'zzz' "));
  // A border line right after the title shows that no item name follows it.
  EXPECT_TRUE(shows(buf, " Preview \u2500"));
  EXPECT_TRUE(shows(buf, "No stream item matches the current filter."));
  EXPECT_FALSE(shows(buf, "Receipt"));
}

TEST(Pages, StreamPreviewOfABundleWaitsForItsOwnPreview) {
  storage::ItemView bundle =
      file_item("b1", "chat.ferrylobundle", std::string(model::BUNDLE_MIME_TYPE));
  TuiApp app = app_with(snapshot({bundle}), TuiPage::Stream);
  EXPECT_TRUE(shows(render(app, 140, 40), "Loading bundle preview..."));

  BundlePreview preview;
  // The id matches the bundle's own, which is what lets the page use this preview in place of the
  // loading text.
  preview.item_id = "b1";
  preview.manifest.title = "Planning chat";
  preview.transcript = "hello\nworld";
  app.bundle_preview = preview;
  const Buffer buf = render(app, 140, 40);
  EXPECT_TRUE(shows(buf, "Bundle title: Planning chat")) << screen(buf);
  EXPECT_TRUE(shows(buf, "Transcript preview"));
}

TEST(Pages, DevicesWithoutDevicesShowThePlaceholderAndGuidance) {
  // The second status is given the number 4 but no devices. The page must treat it like a missing
  // status, because the list is drawn from the devices themselves.
  for (const auto& remote :
       {std::optional<relay::PairStatus>{}, std::optional(remote_status(4, 2))}) {
    TuiApp app = app_with(snapshot({}, remote), TuiPage::Devices);
    // An index left over from a longer list must do no harm when there is nothing to select.
    app.selected_device = 3;
    const Buffer buf = render(app, 120, 36);
    const auto placeholder = find(buf, "No remote devices linked yet.");
    ASSERT_TRUE(placeholder) << screen(buf);
    EXPECT_EQ(buf.at(placeholder->x, placeholder->y).fg, MUTED);
    EXPECT_FALSE(shows(buf, ">> "));
    for (const char* line : {"Open Ferrylo on your phone, browser, or another desktop.",
                             "Use the pair token or QR to link the same session.",
                             "Once another device registers, it will appear here",
                             "with its last-seen time and transport preference."}) {
      EXPECT_TRUE(shows(buf, line)) << line;
    }
    EXPECT_TRUE(shows(buf, "Display name: Ferrylo 3f2b8c1e"));
    EXPECT_TRUE(shows(buf, "Pair token: HX-AB12-CD34-EF56"));
    EXPECT_TRUE(shows(buf, "Transport: auto"));
    EXPECT_TRUE(shows(buf, "Data dir: /home/u/.local/share/ferrylo/cli"));
  }
}

TEST(Pages, DevicesSelectionIsClampedToTheLastDevice) {
  relay::PairDevice far = device("tablet", "browser");
  // This time is out of range for an age, so the device is listed as seen "unknown" instead of
  // just now.
  far.last_seen_at = INT64_MAX;
  TuiApp app = app_with(
      snapshot({}, remote_status(4, 0, {device("phone"), device("laptop", "desktop"), far})),
      TuiPage::Devices);
  // There are three devices, so 7 is brought down to index 2, the tablet. The list highlights it
  // and the detail lines below describe it too, so both must use the same clamped index.
  app.selected_device = 7;
  app.page_focused = true;
  const Buffer buf = render(app, 120, 36);
  EXPECT_TRUE(shows(buf, " Linked devices \u2022 active "));
  EXPECT_TRUE(shows(buf, "phone  [phone]"));
  EXPECT_TRUE(shows(buf, "relay  |  2m ago"));
  const auto highlighted = find(buf, ">> tablet  [browser]");
  ASSERT_TRUE(highlighted) << screen(buf);
  EXPECT_EQ(buf.at(highlighted->x + 3, highlighted->y).bg, ACCENT);
  EXPECT_TRUE(shows(buf, "relay  |  unknown"));
  for (const char* line : {"Label: tablet", "Type: browser", "Transport: relay", "Seen: unknown",
                           "Quick actions", "o open pair page", "Tab switch panes"}) {
    EXPECT_TRUE(shows(buf, line)) << line;
  }
}

// Tests both sides of the limit: at 23 columns the panel shows text, at 24 it draws the code,
// recognised by a full block character.
TEST(Pages, HandoffShowsTheUrlBelow24ColumnsAndTheCodeFrom24) {
  const TuiApp app = app_with(snapshot({}), TuiPage::Devices);
  const std::string url = pair_url_text(*app.snapshot);
  for (const uint16_t wanted : {23, 24}) {
    // The body width whose left half of the bottom row is `wanted` columns wide.
    std::optional<uint16_t> body_width;
    // The layout's own split decides how 48 percent is rounded, so the test searches for the first
    // width that gives the wanted half instead of working it out.
    for (uint16_t w = 30; w < 80 && !body_width; ++w) {
      const std::array cols{Constraint::percentage(48), Constraint::percentage(52)};
      if (split(Rect{0, 0, w, 30}, Direction::Horizontal, cols)[0].width == wanted) body_width = w;
    }
    ASSERT_TRUE(body_width);
    // The height of 50 is fixed, so that between the two passes the width alone changes.
    const Buffer buf = render_body(app, Rect{0, 0, *body_width, 50});
    EXPECT_TRUE(shows(buf, " Pairing handoff ")) << wanted;
    EXPECT_EQ(shows(buf, "Scan from your phone"), wanted < 24) << wanted << "\n" << screen(buf);
    EXPECT_EQ(shows(buf, "\u2588"), wanted >= 24) << wanted;
  }
}

// The dark modules of one quarter-block character: top-left 1, top-right 2, bottom-left 4,
// bottom-right 8.
int quadrant_bits(const std::string& symbol) {
  // The position in this table is the sum of the bits: 1 + 2 = 3 is the upper half block, 1 + 4 =
  // 5 the left half, and 15 the full block.
  static const std::array<std::string, 16> chars{
      " ",      "\u2598", "\u259D", "\u2580", "\u2596", "\u258C", "\u259E", "\u259B",
      "\u2597", "\u259A", "\u2590", "\u259C", "\u2584", "\u2599", "\u259F", "\u2588"};
  for (int i = 0; i < 16; ++i) {
    if (chars[i] == symbol) return i;
  }
  // No expected value is negative, so an unknown character fails the comparison in the test.
  return -1;
}

TEST(CompactQr, TwoModulesEachWayPerCharacterAfterOneLightModule) {
  const std::string text = "https://x.invalid/p";
  const auto qr = qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
  // The 14 rows and columns below follow from this size: one light module plus 25 makes 26, which
  // fills 13 characters, and a 14th lies beyond the code.
  ASSERT_EQ(qr.getSize(), 25);
  const auto drawn = render_compact_qr(text);
  ASSERT_TRUE(drawn);
  ASSERT_TRUE(drawn->ends_with('\n'));

  std::vector<std::vector<std::string>> rows;
  size_t pos = 0;
  rows.emplace_back();
  while (pos < drawn->size()) {
    const size_t start = pos;
    // next_scalar moves pos past one UTF-8 character, so start and pos enclose the bytes of that
    // character. Cutting by bytes would split the block characters, which take three each.
    const char32_t c = util::next_scalar(*drawn, pos);
    if (c == U'\n') {
      rows.emplace_back();
    } else {
      rows.back().push_back(drawn->substr(start, pos - start));
    }
  }
  rows.pop_back();  // after the final line feed
  // The sizes are asserted first because the loops index the rows directly.
  ASSERT_EQ(rows.size(), 14u);
  for (int r = 0; r < 14; ++r) {
    ASSERT_EQ(rows[r].size(), 14u) << r;
    for (int c = 0; c < 14; ++c) {
      const int bits = quadrant_bits(rows[r][c]);
      // The drawing starts one module outside the code. For r = 0, top is -1, so the upper half is
      // margin and the lower half is module row 0; r = 12 covers rows 23 and 24, the last two.
      // qrcodegen's getModule answers light for positions outside the code, so the margin needs no
      // special case.
      const int top = 2 * r - 1, left = 2 * c - 1;
      const int expected =
          (qr.getModule(left, top) ? 1 : 0) | (qr.getModule(left + 1, top) ? 2 : 0) |
          (qr.getModule(left, top + 1) ? 4 : 0) | (qr.getModule(left + 1, top + 1) ? 8 : 0);
      ASSERT_EQ(bits, expected) << r << "," << c;
    }
  }
  // The last row and column only cover light modules beyond the code.
  for (int i = 0; i < 14; ++i) {
    EXPECT_EQ(rows[13][i], " ");
    EXPECT_EQ(rows[i][13], " ");
  }
}

TEST(CompactQr, TextTooLongForAnyVersionFails) {
  // The largest QR code holds 2953 bytes at the lowest error correction, so 3000 cannot fit in any
  // version, and the failure has to come back as an error value.
  const auto drawn = render_compact_qr(std::string(3000, 'x'));
  ASSERT_FALSE(drawn);
  EXPECT_EQ(drawn.error().text(), "failed to encode compact terminal QR code");
  // The length argument keeps the zero byte inside the string, which would otherwise end at "a".
  // The check asks just that a code is produced, not what it contains.
  EXPECT_TRUE(render_compact_qr(std::string("a\0b", 3)));
}

TEST(Pages, HelpPageShowsTheKeymapFromItsFirstLine) {
  const std::string text = help_text();
  // The text does not end in a line feed, so 45 of them mean 46 lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 45);
  EXPECT_TRUE(text.starts_with("Ferrylo TUI\n\nTabs\n1 dashboard\n"));
  EXPECT_TRUE(text.ends_with("\npair session the desktop app already uses."));

  const Buffer small = render(app_with(std::nullopt, TuiPage::Help), 72, 24);
  // The extra parentheses are needed because the preprocessor would take the comma inside the
  // braces as separating macro arguments.
  EXPECT_EQ(find(small, " Keymap and notes "), (Pos{1, 5}));
  EXPECT_TRUE(small.row_text(6).starts_with("\u2502Ferrylo TUI ")) << screen(small);
  EXPECT_TRUE(shows(small, "Tab toggles between the top menu and the current page"));
  EXPECT_TRUE(shows(small, "Global keys"));
  // At 24 rows the text does not fit; the page starts at the first line, so this later key must
  // not be on screen.
  EXPECT_FALSE(shows(small, "r refresh live data"));
}

}  // namespace
}  // namespace ferrylo::tui
