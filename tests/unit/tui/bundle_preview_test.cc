/*
 * Checks how the dashboard loads and holds the preview of the selected conversation bundle.
 * load_bundle_preview() leaves either a preview or a failure in the app, and it does not read the
 * archive again while it holds one for that item, unless retry is set. Refreshing the app also
 * tries the load, so tests that want to watch a load of their own first drop the preview, pass
 * retry, or do both. A failure shows as a Warning in the status line and is kept for the preview
 * panel.
 */
#include "tui/bundle_preview.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "console/format.h"
#include "dashboard_store_fixture.h"
#include "tui/labels.h"

namespace ferrylo::tui {
namespace {

namespace fs = std::filesystem;
using store_testing::DashboardTest;

class BundlePreviewTest : public DashboardTest {
 protected:
  // Expects the preview to be gone as well as the message to be set, so an older bundle cannot
  // stay on view beside a failure.
  void expect_failure(const TuiApp& app, const std::string& cause) {
    EXPECT_FALSE(app.bundle_preview);
    EXPECT_EQ(app.status_message, "Bundle preview failed: " + cause);
    EXPECT_EQ(app.status_tone, StatusTone::Warning);
  }
};

TEST_F(BundlePreviewTest, FollowsTheSelection) {
  const auto note = add_note("plain");
  const auto bundle = add_bundle("chat.ferrylobundle", "# Chat\nhello");
  TuiApp app = refreshed_app();

  select(app, bundle.id);
  load_bundle_preview(app, context);
  ASSERT_TRUE(app.bundle_preview);
  EXPECT_EQ(app.bundle_preview->item_id, bundle.id);
  EXPECT_EQ(app.bundle_preview->transcript, "# Chat\nhello");
  EXPECT_EQ(app.bundle_preview->manifest.title, "Design chat");
  ASSERT_EQ(app.bundle_preview->manifest.entries.size(), 1u);
  // A successful load says nothing: the status is still the one from the refresh.
  EXPECT_EQ(app.status_message, "Live session refreshed.");
  // Reading the archive must leave nothing behind in staging, whether it succeeds, as here, or
  // fails, as at the end of this test.
  EXPECT_TRUE(staging_entries().empty());

  // Held for the selected bundle: not read again, even when the archive has gone.
  fs::remove(bundle.content_ref);
  load_bundle_preview(app, context);
  ASSERT_TRUE(app.bundle_preview);
  ASSERT_TRUE(refresh(app, context));
  ASSERT_TRUE(app.bundle_preview);

  // Another item clears it; coming back loads it afresh.
  select(app, note.id);
  load_bundle_preview(app, context);
  EXPECT_FALSE(app.bundle_preview);
  select(app, bundle.id);
  load_bundle_preview(app, context);
  const std::string missing = fmt::format("Import source '{}' does not exist.", bundle.content_ref);
  expect_failure(app, console::squeeze_text(missing, 100));
  // The cut only happens above 100 characters, so the path has to be long enough for the next
  // check to mean something. That check spells out the expected form: the first 100 characters,
  // then three dots.
  ASSERT_GT(missing.size(), 100u);
  EXPECT_EQ(app.status_message, "Bundle preview failed: " + missing.substr(0, 100) + "...");
  EXPECT_TRUE(staging_entries().empty());
}

TEST_F(BundlePreviewTest, NoSelectionClearsIt) {
  TuiApp app = refreshed_app();
  // Plants a preview for an item that is not in the empty store, so there is something to clear.
  app.bundle_preview = BundlePreview{.item_id = "old", .manifest = {}, .transcript = {}};
  load_bundle_preview(app, context);
  EXPECT_FALSE(app.bundle_preview);
  EXPECT_EQ(app.status_message, "Live session refreshed.");
}

TEST_F(BundlePreviewTest, ATextItemWithTheBundleExtensionIsRefused) {
  const auto note = add_note("not an archive");
  // Only the name changes. The item is still text, so the extension alone must not get it read as
  // an archive.
  exec(*store, "UPDATE items SET name = 'notes.ferrylobundle'");
  TuiApp app = refreshed_app();
  // The refresh has already tried this item and may hold its failure, so retry is needed to get
  // the message again.
  load_bundle_preview(app, context, /*retry=*/true);
  expect_failure(app, fmt::format("Item {} is not a conversation bundle.", note.id));
}

TEST_F(BundlePreviewTest, AnItemGoneSinceTheRefresh) {
  const auto bundle = add_bundle("chat.ferrylobundle", "# Chat");
  TuiApp app = refreshed_app();
  // Drops the preview that the refresh loaded. Otherwise it would be reused and the deleted row
  // would go unnoticed.
  app.bundle_preview.reset();
  exec(*store, "DELETE FROM items");
  load_bundle_preview(app, context);
  expect_failure(app, fmt::format("Item {} was not found.", bundle.id));
}

TEST_F(BundlePreviewTest, TranscriptLimitsAndEncoding) {
  // The limit is inclusive: a transcript of exactly PREVIEW_TRANSCRIPT_LIMIT bytes is shown and
  // one byte more is refused. In the last case 0xC3 opens a two-byte UTF-8 sequence, but a space
  // follows it, so the text is invalid.
  struct Case {
    std::string transcript;
    std::string failure;  // empty: previewed
  } cases[] = {
      {std::string(PREVIEW_TRANSCRIPT_LIMIT, 'a'), ""},
      {std::string(PREVIEW_TRANSCRIPT_LIMIT + 1, 'a'),
       "Bundle entry 'conversation.md' is too large to preview in-app."},
      {"caf\xC3 broken", "Bundle entry 'conversation.md' is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // Leaves the new bundle as the only item and so as the selection.
    exec(*store, "DELETE FROM items");
    const auto bundle = add_bundle("chat.ferrylobundle", c.transcript);
    TuiApp app = refreshed_app();
    app.bundle_preview.reset();
    load_bundle_preview(app, context, /*retry=*/true);
    if (c.failure.empty()) {
      ASSERT_TRUE(app.bundle_preview) << app.status_message;
      EXPECT_EQ(app.bundle_preview->transcript.size(), c.transcript.size());
    } else {
      expect_failure(app, c.failure);
    }
    EXPECT_TRUE(staging_entries().empty());
  }
}

TEST_F(BundlePreviewTest, ADamagedArchiveIsReportedOnOneLine) {
  const auto bundle = add_bundle("chat.ferrylobundle", "# Chat");
  storage::testing::write_text(bundle.content_ref, "not a zip\narchive");
  TuiApp app = refreshed_app();
  app.bundle_preview.reset();
  load_bundle_preview(app, context, /*retry=*/true);
  EXPECT_FALSE(app.bundle_preview);
  EXPECT_TRUE(app.status_message.starts_with("Bundle preview failed: ")) << app.status_message;
  // The status has a single row, so a cause with line breaks must be flattened first.
  EXPECT_EQ(app.status_message.find('\n'), std::string::npos);
  EXPECT_EQ(app.status_tone, StatusTone::Warning);
}

TEST_F(BundlePreviewTest, AFailureIsShownInThePanelAndNotRetriedByItself) {
  const auto bundle = add_bundle("chat.ferrylobundle", "# Chat");
  storage::testing::write_text(bundle.content_ref, "not a zip");
  TuiApp app = refreshed_app();
  // The test has not called load_bundle_preview() yet: the refresh made this attempt and kept its
  // failure.
  ASSERT_TRUE(app.bundle_preview_failure);
  const std::string failure = app.bundle_preview_failure->text;
  EXPECT_TRUE(failure.starts_with("Bundle preview failed: ")) << failure;
  const auto& item = app.snapshot->status.items.front();
  EXPECT_TRUE(stream_preview_text(item, app.bundle_preview, app.bundle_preview_failure)
                  .ends_with("\n\n" + failure));

  // Refreshes and keys leave the failed archive alone, even once it would open.
  const auto good = add_bundle("other.ferrylobundle", "# Fine");
  fs::copy_file(good.content_ref, bundle.content_ref, fs::copy_options::overwrite_existing);
  exec(*store, "DELETE FROM items WHERE id = '" + good.id + "'");
  ASSERT_TRUE(refresh(app, context));
  load_bundle_preview(app, context);
  EXPECT_FALSE(app.bundle_preview);
  EXPECT_EQ(app.status_message, "Live session refreshed.");

  // Asked again, it loads.
  load_bundle_preview(app, context, /*retry=*/true);
  ASSERT_TRUE(app.bundle_preview);
  // A successful load also clears the kept failure, so the panel does not show both.
  EXPECT_FALSE(app.bundle_preview_failure);
}

}  // namespace
}  // namespace ferrylo::tui
