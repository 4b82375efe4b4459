/*
 * Checks the functions that turn a stored item, and for bundles a separately passed preview, into
 * text for the terminal interface. Small builders make items and payloads with fixed ids and
 * times; each test then changes single fields and compares the returned strings. The short labels
 * come first, then smart_detail_lines, which shows the same values line by line, then the longer
 * item_detail_text and stream_preview_text. A bundle preview counts just when its item_id equals
 * the item's id. Printed dates are local times, so the fixture sets TZ to UTC around each test.
 */
#include "tui/labels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

#include "model/capture.h"
#include "unit/storage/store_fixture.h"

namespace ferrylo::tui {
namespace {

using model::ItemType;

// Local times in these tests are UTC, also when the program is run by hand.
class LabelsTest : public ::testing::Test {
 protected:
  // The fixture's members are built before SetUp runs, so TZ is already set here and tzset makes
  // the C library read it.
  void SetUp() override { ::tzset(); }
  void TearDown() override {
    // Ending the ScopedEnv first lets tzset read the TZ that is left after it, not the one set for
    // this test.
    tz_.reset();
    ::tzset();
  }

 private:
  // An optional, so that TearDown can end the object before the fixture itself is destroyed.
  std::optional<storage::testing::ScopedEnv> tz_{std::in_place, "TZ", "UTC"};
};

// Fields not set here keep their defaults, so the item has no size, hash, text, storage path or
// context until a test adds one.
storage::ItemView view(ItemType type, std::optional<std::string> name = std::nullopt,
                       std::optional<std::string> mime = std::nullopt) {
  storage::ItemView v;
  v.id = "0f1e2d3c-aaaa-bbbb-cccc-1234567890ab";
  v.type = type;
  v.name = std::move(name);
  v.mime_type = std::move(mime);
  v.updated_at = {1735787045, 0};  // 2025-01-02 03:04:05 UTC
  v.device_id = "3f2b8c1e-5d6a-4b7c-8e9f-9a7d4c2e1b0f";
  return v;
}

model::SemanticContextPayload semantic(std::string label, std::vector<std::string> tags = {},
                                       std::optional<std::string> summary = std::nullopt) {
  model::SemanticContextPayload s;
  s.primary_label = std::move(label);
  s.tags = std::move(tags);
  s.summary = std::move(summary);
  return s;
}

model::SourceContextPayload source(model::SourceKind kind,
                                   std::optional<std::string> app = std::nullopt,
                                   std::optional<std::string> url = std::nullopt) {
  model::SourceContextPayload s;
  s.source_kind = kind;
  s.source_app = std::move(app);
  s.source_url = std::move(url);
  return s;
}

// An empty revoked_at stands for trust that still holds.
model::TrustContextPayload trust(model::TrustProvenance provenance,
                                 std::optional<util::UtcTime> revoked_at = std::nullopt) {
  model::TrustContextPayload t;
  t.provenance = provenance;
  t.revoked_at = revoked_at;
  return t;
}

// The size goes in unchecked, which lets a test pass a negative one and see how it is printed.
storage::ConversationBundleEntryPayload entry(std::string path, storage::BundleEntryRole role,
                                              std::optional<std::string> mime = std::nullopt,
                                              int64_t size = 0) {
  storage::ConversationBundleEntryPayload e;
  e.path = std::move(path);
  e.role = role;
  e.mime_type = std::move(mime);
  e.size_bytes = size;
  return e;
}

// The expected texts take their wording from the id, so "ignored" in a result would show that the
// payload's label was used. Priorities are equal, and the tests expect the order of the list.
model::SuggestedActionPayload action(model::SuggestedActionId id, bool enabled) {
  return {.id = id, .label = "ignored", .priority = 0, .enabled = enabled};
}

// Copying the id ties the preview to this item; tests overwrite item_id to get a preview that
// belongs to another one. The source URL and the entries stay empty until a test fills them.
BundlePreview preview_of(const storage::ItemView& item) {
  BundlePreview p;
  p.item_id = item.id;
  p.manifest.title = "Design chat";
  p.manifest.source_label = "Chat app";
  p.manifest.created_at = {1735787045, 0};
  p.manifest.transcript_path = "conversation.md";
  p.manifest.transcript_sha256 = std::string(64, 'a');
  p.transcript = "# Chat\nhello";
  return p;
}

// Either sign is enough: an extension in capitals wins over a plain zip MIME type, and the bundle
// MIME type works without a name. The item type does not matter, as the Text item with the
// extension gets the BUNDLE badge. The MIME type in capitals is refused, and so is the bare word
// with no dot before it.
TEST_F(LabelsTest, BundlesAreKnownByMimeTypeOrExtension) {
  struct Case {
    ItemType type;
    std::optional<std::string> name;
    std::optional<std::string> mime;
    bool bundle;
    std::string_view badge;
  } cases[] = {
      {ItemType::File, "chat.FERRYLOBUNDLE", "application/zip", true, "BUNDLE"},
      {ItemType::File, "chat.zip", "APPLICATION/VND.FERRYLO.CONVERSATION-BUNDLE+ZIP", false,
       "FILE"},
      {ItemType::File, std::nullopt, std::string(model::BUNDLE_MIME_TYPE), true, "BUNDLE"},
      {ItemType::Text, "notes.ferrylobundle", "text/plain", true, "BUNDLE"},
      {ItemType::File, "ferrylobundle", std::nullopt, false, "FILE"},
      {ItemType::Image, "a.png", "image/png", false, "IMAGE"},
      {ItemType::Text, std::nullopt, std::nullopt, false, "TEXT"},
  };
  for (const auto& c : cases) {
    const auto v = view(c.type, c.name, c.mime);
    EXPECT_EQ(is_conversation_bundle(v), c.bundle) << c.name.value_or("-");
    EXPECT_EQ(item_kind_badge(v), c.badge) << c.name.value_or("-");
  }
}

// One item is changed step by step, so each block builds on the fields set before it. A label made
// of spaces gives the same fallback as a missing context.
TEST_F(LabelsTest, ShortLabels) {
  auto v = view(ItemType::Text);
  EXPECT_EQ(smart_label_text(v), "Smart Ferry");
  EXPECT_EQ(tags_text(v), "--");
  EXPECT_EQ(trust_label(v), "local-first");
  EXPECT_EQ(source_context_text(v), "unknown");

  v.semantic_context = semantic("   ");
  EXPECT_EQ(smart_label_text(v), "Smart Ferry");
  EXPECT_EQ(tags_text(v), "--");
  // A label with other characters in it keeps its outer spaces, and the tags keep their stored
  // order instead of being sorted.
  v.semantic_context->primary_label = " Code ";
  v.semantic_context->tags = {"b", "a"};
  EXPECT_EQ(smart_label_text(v), " Code ");
  EXPECT_EQ(tags_text(v), "b, a");

  v.trust_context = trust(model::TrustProvenance::PairedDevice);
  EXPECT_EQ(trust_label(v), "paired device");
  // The revocation mark is separate from the provenance: changing the provenance below swaps the
  // first part and keeps the ", revoked" ending.
  v.trust_context->revoked_at = util::UtcTime{5, 0};
  EXPECT_EQ(trust_label(v), "paired device, revoked");
  v.trust_context->provenance = model::TrustProvenance::BrowserExtension;
  EXPECT_EQ(trust_label(v), "browser extension, revoked");

  struct Source {
    std::optional<std::string> app;
    const char* text;
  } sources[] = {
      {std::nullopt, "drag drop"}, {" \t", "drag drop"}, {"Finder", "drag drop from Finder"}};
  // An app name of just a space and a tab counts as no name, so no dangling "from" appears.
  for (const auto& s : sources) {
    v.source_context = source(model::SourceKind::DragDrop, s.app);
    EXPECT_EQ(source_context_text(v), s.text);
  }
  EXPECT_EQ(intent_label(model::IntentState::Completed), "done");
  EXPECT_EQ(intent_label(model::IntentState::Resumed), "resumed");
  EXPECT_EQ(source_kind_label(model::SourceKind::BrowserShare), "browser share");
  EXPECT_EQ(suggested_action_label(model::SuggestedActionId::SendToDevice), "send to device");
}

TEST_F(LabelsTest, SuggestedActionsShowTheFirstFourEnabled) {
  using Id = model::SuggestedActionId;
  EXPECT_EQ(suggested_actions_text({}), "--");
  EXPECT_EQ(suggested_actions_text({action(Id::Copy, false), action(Id::Open, false)}), "--");
  // Six are enabled, and the text ends after the fourth with no mark for the two left out.
  EXPECT_EQ(suggested_actions_text({action(Id::Copy, true), action(Id::Open, true),
                                    action(Id::Download, true), action(Id::OpenBundle, true),
                                    action(Id::SendToDevice, true), action(Id::ResumeLater, true)}),
            "copy, open, download, open bundle");
  // Disabled ones neither show nor count.
  EXPECT_EQ(suggested_actions_text({action(Id::Copy, false), action(Id::Open, true),
                                    action(Id::Download, false), action(Id::OpenBundle, true),
                                    action(Id::SendToDevice, true), action(Id::ResumeLater, true),
                                    action(Id::SummarizeLater, true)}),
            "open, open bundle, send to device, resume later");
}

TEST_F(LabelsTest, RelativeAgeFromMillis) {
  // The half second matters for the case 59'999 ms back: whole seconds would give 1'700'000'000 -
  // 1'699'999'940 = 60 and print "1m ago", while the difference in milliseconds truncates to 59 s.
  const util::UtcTime now{1'700'000'000, 500'000'000};
  const int64_t now_ms = now.unix_millis();
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {
      {now_ms - 59'000, "59s ago"},
      {now_ms - 60'000, "1m ago"},
      {now_ms - 3'599'000, "59m ago"},
      {now_ms - 3'600'000, "1h ago"},
      {now_ms - 86'399'000, "23h ago"},
      {now_ms - 86'400'000, "1d ago"},
      {now_ms - 59'999, "59s ago"},  // truncated, never rounded up
      {now_ms + 10'000, "0s ago"},
      {std::numeric_limits<int64_t>::max(), "unknown"},
      {std::numeric_limits<int64_t>::min(), "unknown"},
  };
  // A time slightly ahead of now has age zero, but the largest int64_t, which is also ahead, must
  // print "unknown", so the future rule may not swallow it.
  for (const auto& c : cases) {
    EXPECT_EQ(relative_age_from_millis(c.ms, now), c.text) << c.ms;
  }
  // -1 ms is one millisecond before the epoch, so a whole second has passed at 999 ms after it.
  EXPECT_EQ(relative_age_from_millis(-1, util::UtcTime{0, 999'000'000}), "1s ago");
  // Here 998 ms have passed, which truncates to zero.
  EXPECT_EQ(relative_age_from_millis(1, util::UtcTime{0, 999'000'000}), "0s ago");
}

TEST_F(LabelsTest, SmartDetailLines) {
  auto v = view(ItemType::Text);
  v.intent_state = model::IntentState::Completed;
  EXPECT_EQ(smart_detail_lines(v),
            "Smart Ferry\nIntent: done\nLabel: Smart Ferry\nSource: unknown\nSource URL: --\n"
            "Tags: --\nSuggested: --\nTrust: local-first\nSummary: --");
  // An empty URL is not the same as none: it leaves nothing after "Source URL: ", while the
  // missing one above printed dashes.
  v.source_context = source(model::SourceKind::BrowserShare, std::nullopt, "");
  v.semantic_context = semantic("Link", {}, "A page");
  const std::string lines = smart_detail_lines(v);
  EXPECT_NE(lines.find("\nSource URL: \n"), std::string::npos) << lines;
  EXPECT_TRUE(lines.ends_with("\nSummary: A page")) << lines;
}

// The body uses the first text that is there: the full content, then the preview, then a fixed
// sentence. The resets below remove them in that order.
TEST_F(LabelsTest, TextDetail) {
  auto v = view(ItemType::Text, "Pasted text");
  v.text_preview = "short";
  v.text_content = "the whole note";
  const auto full = item_detail_text(v, std::nullopt);
  EXPECT_EQ(full.title, "Text: Pasted text");
  // smart_detail_lines has its own test, so it may build the expected text here; this line checks
  // how the parts are joined.
  EXPECT_EQ(full.body, smart_detail_lines(v) + "\n\nText\nthe whole note");

  v.text_content.reset();
  EXPECT_TRUE(item_detail_text(v, std::nullopt).body.ends_with("\nText\nshort"));
  v.text_preview.reset();
  // Without a name the title falls back to the item's id.
  v.name.reset();
  const auto bare = item_detail_text(v, std::nullopt);
  EXPECT_EQ(bare.title, "Text: " + v.id);
  EXPECT_TRUE(bare.body.ends_with("\nText\nText content is not available for this item."));
}

TEST_F(LabelsTest, FileDetail) {
  auto v = view(ItemType::Image, "photo.png", "image/png");
  // 1536 / 1024 = 1.5, printed as "1.5 KB".
  v.size_bytes = 1536;
  v.sha256 = std::string(64, 'f');
  v.storage_path = "blobs/abc.png";
  const auto detail = item_detail_text(v, std::nullopt);
  EXPECT_EQ(detail.title, "Item: photo.png");
  EXPECT_EQ(detail.body,
            "Name: photo.png\n" + smart_detail_lines(v) +
                "\n\nType: IMAGE\nUpdated: 2025-01-02 03:04:05\nDevice ID: " + v.device_id +
                "\nMIME: image/png\nSize: 1.5 KB\nSHA256: " + std::string(64, 'f') +
                "\nStorage path: blobs/abc.png");

  auto bare = view(ItemType::File);
  EXPECT_TRUE(item_detail_text(bare, std::nullopt)
                  .body.ends_with("MIME: --\nSize: --\nSHA256: --\nStorage path: --"));
  // A negative size prints as zero bytes, unlike a missing size, which gives dashes.
  bare.size_bytes = -5;
  EXPECT_NE(item_detail_text(bare, std::nullopt).body.find("\nSize: 0 B\n"), std::string::npos);
}

TEST_F(LabelsTest, BundleDetail) {
  const auto v = view(ItemType::File, "chat.ferrylobundle", std::string(model::BUNDLE_MIME_TYPE));
  // Without a preview the title is complete, but the body is one sentence with neither the file
  // name nor the smart lines.
  const auto missing = item_detail_text(v, std::nullopt);
  EXPECT_EQ(missing.title, "Bundle: chat.ferrylobundle");
  EXPECT_EQ(missing.body, "Bundle preview is not available right now.");

  BundlePreview preview = preview_of(v);
  const auto empty = item_detail_text(v, preview);
  EXPECT_EQ(empty.title, "Bundle: chat.ferrylobundle");
  // The "Entries" heading ends the text even when the manifest lists none.
  EXPECT_EQ(empty.body, "File name: chat.ferrylobundle\n" + smart_detail_lines(v) +
                            "\n\nBundle title: Design chat\nSource: Chat app\nSource URL: --\n"
                            "Created: 2025-01-02 03:04:05\nTranscript SHA256: " +
                            std::string(64, 'a') + "\n\nTranscript\n# Chat\nhello\n\nEntries");

  preview.manifest.source_label.reset();
  preview.manifest.source_url = "https://chat.example/1";
  // The first size is 2048 / 1024 = 2.0 KB. The second entry shows two fallbacks: no MIME type
  // becomes application/octet-stream, and -1 becomes 0 B.
  preview.manifest.entries = {
      entry("files/a.txt", storage::BundleEntryRole::Reference, "text/plain", 2048),
      entry("attachments/b", storage::BundleEntryRole::Attachment, std::nullopt, -1),
  };
  const std::string body = item_detail_text(v, preview).body;
  EXPECT_NE(body.find("\nSource: Unknown\nSource URL: https://chat.example/1\n"),
            std::string::npos);
  EXPECT_TRUE(
      body.ends_with("\nEntries\n- files/a.txt  [reference | text/plain | 2.0 KB]\n"
                     "- attachments/b  [attachment | application/octet-stream | 0 B]"))
      << body;

  // A preview held for another bundle is not this one's.
  preview.item_id = "another";
  EXPECT_EQ(item_detail_text(v, preview).body, "Bundle preview is not available right now.");
}

TEST_F(LabelsTest, StreamPreviewOfAFile) {
  auto v = view(ItemType::File, "report.pdf", "application/pdf");
  v.size_bytes = 10;
  // The stream preview keeps the first 38 characters of the hash and adds three dots, where the
  // detail text prints all 64.
  v.sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  v.storage_path = "blobs/x.pdf";
  EXPECT_EQ(stream_preview_text(v, std::nullopt),
            "Type: FILE\nIntent: captured\nSource: unknown\nSmart label: Smart Ferry\nTags: --\n"
            "Suggested: --\nTrust: local-first\nUpdated: 2025-01-02 03:04:05\nDevice: " +
                v.device_id +
                "\nMIME: application/pdf\nSize: 10 B\n"
                "SHA256: 0123456789abcdef0123456789abcdef012345...\n\nFile preview\n"
                "Stored at: blobs/x.pdf\n\n"
                "Use Enter to inspect metadata in a larger overlay or press e to export this "
                "item.");
  v.storage_path.reset();
  v.sha256.reset();
  v.size_bytes = -3;
  const std::string text = stream_preview_text(v, std::nullopt);
  EXPECT_NE(text.find("\nSize: 0 B\nSHA256: --\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nStored path unavailable.\n"), std::string::npos) << text;
}

TEST_F(LabelsTest, StreamPreviewOfTextAndBundles) {
  auto text = view(ItemType::Text, "Pasted text", "text/plain");
  text.text_preview = "preview";
  EXPECT_TRUE(stream_preview_text(text, std::nullopt).ends_with("\n\nText preview\npreview"));
  text.text_preview.reset();
  EXPECT_TRUE(stream_preview_text(text, std::nullopt)
                  .ends_with("\n\nText preview\nNo local text preview is available."));

  // The extension alone marks this item as a bundle, since no MIME type is given.
  const auto bundle = view(ItemType::File, "chat.ferrylobundle");
  EXPECT_TRUE(stream_preview_text(bundle, std::nullopt).ends_with("\n\nLoading bundle preview..."));
  BundlePreview preview = preview_of(bundle);
  // Entries are counted by role and the nouns stay plural, so a single one reads "1 attachments".
  preview.manifest.entries = {entry("files/a", storage::BundleEntryRole::Reference),
                              entry("attachments/b", storage::BundleEntryRole::Attachment),
                              entry("files/c", storage::BundleEntryRole::Reference)};
  EXPECT_TRUE(stream_preview_text(bundle, preview)
                  .ends_with("\n\nBundle title: Design chat\nSource: Chat app\n"
                             "Entries: 2 references, 1 attachments\n\nTranscript preview\n"
                             "# Chat\nhello"));
  // A preview with another id counts as still loading here, whereas item_detail_text calls it
  // unavailable.
  preview.item_id = "another";
  EXPECT_TRUE(stream_preview_text(bundle, preview).ends_with("\n\nLoading bundle preview..."));
}

TEST_F(LabelsTest, TranscriptExcerptKeepsTwentySixLines) {
  std::string lines;
  for (int i = 1; i <= 26; ++i) lines += "line " + std::to_string(i) + "\r\n";
  // The last line's "\r\n" is not part of the excerpt, so two characters go from the end; the loop
  // then erases the other carriage returns one by one.
  std::string expected = lines.substr(0, lines.size() - 2);
  for (size_t at; (at = expected.find('\r')) != std::string::npos;) expected.erase(at, 1);

  // The final line ending does not begin a 27th line, so nothing is marked as truncated.
  EXPECT_EQ(transcript_excerpt(lines), expected);
  EXPECT_EQ(transcript_excerpt(lines + "line 27"), expected + "\n\n...truncated for preview");
  // A second line feed does begin one: the 27th line is empty, yet it brings the mark.
  EXPECT_EQ(transcript_excerpt(lines + "\n"), expected + "\n\n...truncated for preview");
  EXPECT_EQ(transcript_excerpt(""), "");
  // A carriage return is dropped before a line feed; this last one has none after it and stays, as
  // does the empty line in the middle.
  EXPECT_EQ(transcript_excerpt("a\n\nb\r"), "a\n\nb\r");
}

}  // namespace
}  // namespace ferrylo::tui
