/*
 * Checks the app's state functions without a store or a relay: filtering, selection, status text
 * and the composer's draft. Small builders make a snapshot in memory, and the tests then set the
 * page, filter or selection directly and call one function at a time. The item selection is a row
 * of the filtered list, not an index into the snapshot's items, so a change of filter can leave it
 * out of range until it is clamped.
 */
#include "tui/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/text_input.h"

namespace ferrylo::tui {
namespace {

// Everything else keeps its default, and defaults add words to the search text too, so a filter
// word in these tests must not match them by accident.
storage::ItemView item(std::string id, model::ItemType type = model::ItemType::Text,
                       std::optional<std::string> name = std::nullopt) {
  storage::ItemView v;
  v.id = std::move(id);
  v.type = type;
  v.name = std::move(name);
  return v;
}

// The page defaults to Stream because moving the item selection works only there.
TuiApp app_with(std::vector<storage::ItemView> items, TuiPage page = TuiPage::Stream) {
  TuiApp app;
  app.snapshot = TuiSnapshot{};
  app.snapshot->status.items = std::move(items);
  app.page = page;
  return app;
}

// The items have no name, so their search text falls back on the id in the name's place.
std::vector<storage::ItemView> numbered(size_t n) {
  std::vector<storage::ItemView> items;
  for (size_t i = 0; i < n; ++i) items.push_back(item("item-" + std::to_string(i)));
  return items;
}

relay::PairStatus remote_with(size_t devices) {
  relay::PairStatus status;
  for (size_t i = 0; i < devices; ++i) {
    status.devices.push_back({.device_id = "d" + std::to_string(i),
                              .device_type = "phone",
                              .label = "Phone",
                              .last_seen_at = 0,
                              .transport_preference = "auto"});
  }
  return status;
}

// Turns the filtered indices back into ids, which shows both which items match and in what order.
std::vector<std::string> shown_ids(const TuiApp& app) {
  std::vector<std::string> ids;
  for (size_t i : filtered_item_indices(app)) ids.push_back(app.snapshot->status.items[i].id);
  return ids;
}

TEST(DashboardState, StartsAsTheDashboardStarts) {
  const TuiApp app;
  EXPECT_EQ(app.page, TuiPage::Dashboard);
  EXPECT_FALSE(app.page_focused);
  EXPECT_FALSE(app.snapshot);
  EXPECT_FALSE(app.overlay);
  EXPECT_EQ(app.selected_item, 0u);
}

TEST(DashboardState, PaletteRowsFollowTheirActions) {
  for (size_t row = 0; row < PALETTE_ROWS; ++row) {
    // A palette row is used as the number of its action, so the table and the enum must be
    // reordered together.
    EXPECT_EQ(static_cast<size_t>(PALETTE[row].action), row) << PALETTE[row].title;
  }
  EXPECT_STREQ(PALETTE[0].title, "Refresh session");
  EXPECT_STREQ(PALETTE[10].title, "Open pair page");
  EXPECT_STREQ(PALETTE[10].description, "Open the active Ferrylo pair page in your browser.");
}

TEST(DashboardState, SetStatusReplacesTextAndTone) {
  TuiApp app;
  set_status(app, "Delete canceled.", StatusTone::Warning);
  EXPECT_EQ(app.status_message, "Delete canceled.");
  EXPECT_EQ(app.status_tone, StatusTone::Warning);
}

TEST(DashboardState, WithoutSnapshotEverySelectionIsZero) {
  TuiApp app;
  app.page = TuiPage::Stream;
  app.selected_item = 3;
  app.selected_device = 2;
  EXPECT_TRUE(filtered_item_indices(app).empty());
  EXPECT_EQ(selected_item(app), nullptr);
  EXPECT_EQ(device_list(app), nullptr);
  move_selection(app, 1);
  EXPECT_EQ(app.selected_item, 0u);
  // Set again before each call, since the call before has already brought it to 0.
  app.selected_item = 3;
  select_last(app);
  EXPECT_EQ(app.selected_item, 0u);
  app.selected_item = 3;
  clamp_selections(app);
  EXPECT_EQ(app.selected_item, 0u);
  EXPECT_EQ(app.selected_device, 0u);
}

TEST(DashboardState, SearchTextHoldsTenPiecesLowerCased) {
  storage::ItemView v = item("ID-1", model::ItemType::File, "Report.PDF");
  v.mime_type = "application/PDF";
  v.semantic_context.emplace();
  v.semantic_context->primary_label = "Quarterly";
  v.semantic_context->tags = {"Work", "pdf"};
  v.source_context.emplace();
  v.source_context->source_kind = model::SourceKind::DragDrop;
  v.source_context->source_app = "Finder";
  v.trust_context.emplace();
  v.trust_context->provenance = model::TrustProvenance::PairedDevice;
  v.trust_context->revoked_at = util::UtcTime{1, 0};
  v.intent_state = model::IntentState::Completed;
  // The pieces are joined by single spaces, so an empty one shows as a doubled space, as after
  // "file" here. In the bare item below two neighbours are empty, which gives three spaces; its id
  // stands in for the missing name, and other absent pieces have default words.
  EXPECT_EQ(item_search_text(v),
            "report.pdf id-1 file  application/pdf quarterly work, pdf drag drop from finder "
            "paired device, revoked done");
  // Absent pieces keep their places.
  EXPECT_EQ(item_search_text(item("x")), "x x text   smart ferry -- unknown local-first captured");
}

TEST(DashboardState, FilterMatchesAsASubstringOfTheSearchText) {
  std::vector<storage::ItemView> items{
      item("a", model::ItemType::Text, "Pasted text"),
      item("b", model::ItemType::File, "Context.md"),
      item("c", model::ItemType::Image, "photo.png"),
      item("d", model::ItemType::File, "café.txt"),
      item("e", model::ItemType::File, "plain.bin"),
  };
  // The search text says "done" for this state, so "done" finds the photo and "completed" finds
  // nothing.
  items[2].intent_state = model::IntentState::Completed;
  items[4].mime_type = "text/plain";
  struct Case {
    const char* filter;
    std::vector<std::string> ids;
  } cases[] = {
      {"", {"a", "b", "c", "d", "e"}},
      {" \t\u3000 ", {"a", "b", "c", "d", "e"}},
      {"TEXT", {"a", "b", "e"}},  // the text item, "Context.md" and "text/plain"
      {"  Photo ", {"c"}},
      {"done", {"c"}},
      {"completed", {}},
      {"CAFÉ", {}},  // only ASCII letters are folded
      {"café", {"d"}},
      {"no such thing", {}},
  };
  for (const auto& c : cases) {
    TuiApp app = app_with(items);
    app.filter = c.filter;
    EXPECT_EQ(shown_ids(app), c.ids) << "filter '" << c.filter << "'";
  }
}

TEST(DashboardState, SelectedItemIsTheItemOfTheFilteredRow) {
  auto items = numbered(9);
  items[3].name = "match one";
  items[7].name = "match two";
  TuiApp app = app_with(items);
  app.filter = "match";
  // The filter leaves items 3 and 7 as rows 0 and 1, so row 1 is item-7 and row 2 is past the end.
  app.selected_item = 1;
  ASSERT_NE(selected_item(app), nullptr);
  EXPECT_EQ(selected_item(app)->id, "item-7");
  app.selected_item = 2;
  EXPECT_EQ(selected_item(app), nullptr);
}

TEST(DashboardState, MoveSelectionStaysInsideTheStreamList) {
  // The step is taken before the clamp: from 9 by -1 in five rows is 8, then 4, where clamping
  // first would give 3. At row 0 a step back must stay at 0 and not wrap round the unsigned index.
  struct Case {
    size_t rows;
    size_t from;
    int step;
    size_t to;
  } cases[] = {
      {5, 0, -1, 0}, {5, 4, 1, 4},  {5, 2, 1, 3},
      {5, 2, -1, 1}, {5, 9, -1, 4},  // a selection past the end comes back to the last row
      {5, 9, 1, 4},  {0, 3, 1, 0},  {0, 3, -1, 0},
  };
  for (const auto& c : cases) {
    TuiApp app = app_with(numbered(c.rows));
    app.selected_item = c.from;
    move_selection(app, c.step);
    EXPECT_EQ(app.selected_item, c.to) << c.rows << " rows, from " << c.from << " by " << c.step;
  }
}

TEST(DashboardState, MoveAndSelectLastActOnlyOnTheirPage) {
  for (TuiPage page : {TuiPage::Dashboard, TuiPage::Help}) {
    TuiApp app = app_with(numbered(5), page);
    app.snapshot->status.remote = remote_with(3);
    // Both start in the middle of their lists, so a step or a jump to the end that acted on the
    // wrong page would show.
    app.selected_item = 2;
    app.selected_device = 1;
    move_selection(app, 1);
    select_last(app);
    EXPECT_EQ(app.selected_item, 2u);
    EXPECT_EQ(app.selected_device, 1u);
  }
  TuiApp app = app_with(numbered(5), TuiPage::Stream);
  app.snapshot->status.remote = remote_with(3);
  // The device selection must stay at 0 here, although there are three devices to move through.
  select_last(app);
  EXPECT_EQ(app.selected_item, 4u);
  EXPECT_EQ(app.selected_device, 0u);
  app.page = TuiPage::Devices;
  select_last(app);
  EXPECT_EQ(app.selected_device, 2u);
  move_selection(app, 1);
  EXPECT_EQ(app.selected_device, 2u);
  move_selection(app, -1);
  EXPECT_EQ(app.selected_device, 1u);
  EXPECT_EQ(app.selected_item, 4u);
}

TEST(DashboardState, DeviceSelectionIsZeroWithoutDevices) {
  // No remote at all and a remote with an empty device list must behave alike.
  for (bool with_remote : {false, true}) {
    TuiApp app = app_with(numbered(2), TuiPage::Devices);
    if (with_remote) app.snapshot->status.remote = remote_with(0);
    app.selected_device = 4;
    move_selection(app, 1);
    EXPECT_EQ(app.selected_device, 0u);
    app.selected_device = 4;
    select_last(app);
    EXPECT_EQ(app.selected_device, 0u);
    app.selected_device = 4;
    clamp_selections(app);
    EXPECT_EQ(app.selected_device, 0u);
  }
}

TEST(DashboardState, ClampBringsBothSelectionsIntoTheirLists) {
  auto items = numbered(5);
  items[0].name = "keep";
  items[3].name = "keep";
  // Clamping covers both lists on whatever page is open, unlike moving, which does nothing on
  // Help.
  TuiApp app = app_with(items, TuiPage::Help);
  app.snapshot->status.remote = remote_with(3);
  app.selected_item = 4;
  app.selected_device = 7;
  app.filter = "keep";
  clamp_selections(app);
  // "keep" matches two items, so the last row is 1 even though the second match is item 3 of the
  // snapshot.
  EXPECT_EQ(app.selected_item, 1u);
  EXPECT_EQ(app.selected_device, 2u);
  app.filter = "nothing matches";
  clamp_selections(app);
  EXPECT_EQ(app.selected_item, 0u);
}

TEST(ComposerDraft, CountsKeptAcrossEditsAreThoseOfTheWholeDraft) {
  ComposerOverlay composer;
  // Compares the composer's own counts with a full count of the draft. Each call also reads the
  // counts, so where it is called decides how many edits they must catch up with.
  const auto expect_counts = [&](const char* after) {
    EXPECT_EQ(composer.characters(), cli::count_characters(composer.draft)) << after;
    EXPECT_EQ(composer.lines(), cli::count_lines(composer.draft)) << after;
  };
  expect_counts("nothing");
  composer.append("h\u00e9\n");
  expect_counts("a line");
  // Edits between two frames, then one frame.
  composer.append("\xF0\x9F\x98\x80");
  composer.pop_scalar();
  composer.pop_scalar();
  composer.append("x\n\n");
  expect_counts("several edits");
  // Removes both line breaks, the x and the two-byte letter, which leaves "h".
  for (int i = 0; i < 4; ++i) {
    composer.pop_scalar();
    expect_counts("Backspace");
  }
  // The first call removes the "h"; the second finds nothing and must leave the draft empty.
  composer.pop_scalar();
  composer.pop_scalar();
  EXPECT_EQ(composer.draft, "");
  expect_counts("Backspace on an empty draft");
  // A draft replaced as a whole is counted again.
  composer.draft = "one\ntwo";
  // Assigning the draft goes past append and pop_scalar, so the revision has to be raised by hand
  // to tell the composer that its kept counts are out of date.
  ++composer.revision;
  expect_counts("replaced");
}

}  // namespace
}  // namespace ferrylo::tui
