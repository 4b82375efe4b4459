/*
 * Checks how an item's label, tags, summary and suggested actions are derived from its type, name,
 * MIME type, preview and size, together with where it was captured. make builds a bare item, and a
 * CaptureContext supplies the origin. apply_capture_context sets that origin and resets the intent
 * before deriving, merge_capture_context keeps what the item already holds, and
 * derive_smart_context derives from the item as it stands. The last tests cover the text, name,
 * tag and sorting helpers on their own.
 */
#include "model/capture.h"

#include <gtest/gtest.h>

namespace ferrylo::model {
namespace {

StoredItem make(ItemType type, std::optional<std::string> name = {},
                std::optional<std::string> mime = {}, std::optional<std::string> preview = {},
                std::optional<int64_t> size = {}) {
  StoredItem item;
  item.id = "id";
  item.item_type = type;
  item.device_id = "dev";
  // A fixed time other than zero lets the merge test tell created_at from a default or from the
  // current time.
  item.created_at = {1'700'000'000, 0};
  item.name = std::move(name);
  item.mime_type = std::move(mime);
  item.text_preview = std::move(preview);
  item.size_bytes = size;
  return item;
}

std::vector<std::string> action_ids(const StoredItem& item) {
  std::vector<std::string> out;
  for (const auto& a : item.suggested_actions) out.emplace_back(as_str(a.id));
  return out;
}

// The first three fields are the source's app, URL and title. With none of them set, just the
// source kind affects the result, as the "picker" tag.
const CaptureContext LOCAL_PICKER{std::nullopt, std::nullopt, std::nullopt, TrustProvenance::Local,
                                  SourceKind::FilePicker};

TEST(Derivation, LabelsAndTagsByClassification) {
  struct Case {
    StoredItem item;
    const char* label;
    std::vector<std::string> tags;
  } cases[] = {
      {make(ItemType::Text, {}, {}, "see https://example.org now"),
       "Link note",
       {"text", "picker", "link"}},
      {make(ItemType::Text, {}, {}, "HTTP://EXAMPLE.ORG"), "Text note", {"text", "picker"}},
      {make(ItemType::Text, {}, {}, std::string(200, 'a') + " https://late"),
       "Text note",
       {"text", "picker"}},
      {make(ItemType::Text), "Text note", {"text", "picker"}},
      {make(ItemType::Image, "a.png", "image/png"), "Image", {"image", "picker", "media"}},
      {make(ItemType::Image, {}, std::string(BUNDLE_MIME_TYPE)),
       "Image",
       {"image", "picker", "media"}},
      {make(ItemType::File, "Report.PDF", "application/octet-stream"),
       "PDF",
       {"file", "picker", "pdf"}},
      {make(ItemType::File, "report.bin", "Application/PDF"), "File", {"file", "picker"}},
      {make(ItemType::File, "clip", "video/mp4"), "Video", {"file", "picker", "video"}},
      {make(ItemType::File, "clip", "VIDEO/mp4"), "File", {"file", "picker"}},
      {make(ItemType::File, "song", "audio/ogg"), "Audio", {"file", "picker", "audio"}},
      {make(ItemType::File, "photos.tar.gz"), "Archive", {"file", "picker", "archive"}},
      {make(ItemType::File, "photos.tgz"), "File", {"file", "picker"}},
      {make(ItemType::File, "a.zip", "application/zip"), "Archive", {"file", "picker", "archive"}},
      {make(ItemType::File, "a.zip", "text"),
       "Archive",
       {"file", "picker", "archive"}},  // short MIME
      {make(ItemType::File, "chat.FERRYLOBUNDLE"),
       "Conversation bundle",
       {"file", "picker", "bundle"}},
      {make(ItemType::File, "x", {}, {}, 104'857'600), "File", {"file", "picker"}},
      {make(ItemType::File, "x", {}, {}, 104'857'601), "File", {"file", "picker", "large"}},
  };
  // The loop takes a non-const reference because the derivation writes into the item.
  for (auto& c : cases) {
    apply_capture_context(c.item, LOCAL_PICKER);
    ASSERT_TRUE(c.item.semantic_context);
    EXPECT_EQ(c.item.semantic_context->primary_label, c.label) << c.item.name.value_or("?");
    EXPECT_EQ(c.item.semantic_context->tags, c.tags)
        << c.item.name.value_or(c.item.text_preview.value_or("?"));
  }
}

// Actions are compared in priority order.
TEST(Derivation, ActionsDependOnTypeBundleAndIntent) {
  StoredItem note = make(ItemType::Text, {}, {}, "https://x");
  apply_capture_context(note,
                        CaptureContext{{}, {}, {}, TrustProvenance::Local, SourceKind::Composer});
  EXPECT_EQ(note.semantic_context->tags, (std::vector<std::string>{"text", "composer", "link"}));
  EXPECT_EQ(action_ids(note), (std::vector<std::string>{"copy", "download", "resume_later",
                                                        "summarize_later", "send_to_device"}));
  std::vector<int64_t> priorities;
  for (const auto& a : note.suggested_actions) priorities.push_back(a.priority);
  EXPECT_EQ(priorities, (std::vector<int64_t>{10, 20, 30, 50, 60}));
  // summarize_later and send_to_device are listed but disabled, so a caller must look at enabled
  // and not just at presence.
  EXPECT_FALSE(note.suggested_actions[3].enabled);
  EXPECT_FALSE(note.suggested_actions[4].enabled);

  // The name's ending alone marks the bundle, which adds open_bundle right after open.
  StoredItem bundle = make(ItemType::File, "chat.FERRYLOBUNDLE");
  apply_capture_context(bundle, LOCAL_PICKER);
  EXPECT_EQ(action_ids(bundle),
            (std::vector<std::string>{"open", "open_bundle", "download", "resume_later",
                                      "summarize_later", "send_to_device"}));

  for (IntentState done : {IntentState::Completed, IntentState::Revoked}) {
    StoredItem item = make(ItemType::Image, "a.png");
    item.intent_state = done;
    // Derives again without a capture, so the finished intent stands and resume_later is left out.
    derive_smart_context(item);
    EXPECT_EQ(action_ids(item), (std::vector<std::string>{"open", "download", "send_to_device"}));
    apply_capture_context(item, LOCAL_PICKER);  // resets the intent
    EXPECT_EQ(item.intent_state, IntentState::Captured);
    EXPECT_EQ(action_ids(item),
              (std::vector<std::string>{"open", "download", "resume_later", "send_to_device"}));
  }
}

TEST(Derivation, BundleLabelAndSummaryRules) {
  // Takes the item by value, so bundle and bare stay unchanged from one derivation to the next.
  const auto derive = [](StoredItem item, CaptureContext capture) {
    apply_capture_context(item, capture);
    return *item.semantic_context;
  };
  const StoredItem bundle =
      make(ItemType::File, "b", std::string(BUNDLE_MIME_TYPE), "transcript text");
  // The app names the bundle, and the title, with its white space condensed, wins over the preview
  // as the summary.
  auto notes =
      derive(bundle, {"Notes", {}, "  My   chat ", TrustProvenance::Local, SourceKind::Composer});
  EXPECT_EQ(notes.primary_label, "Notes bundle");
  EXPECT_EQ(notes.summary, "My chat");
  EXPECT_EQ(notes.tags, (std::vector<std::string>{"file", "composer", "source", "bundle"}));

  // A blank title still counts as given: it condenses to an empty string and the preview is not
  // used in its place.
  auto blank_title = derive(bundle, {{}, {}, "   ", TrustProvenance::Local, SourceKind::Composer});
  EXPECT_EQ(blank_title.primary_label, "Conversation bundle");
  EXPECT_EQ(blank_title.summary, "");

  // Without a title the summary falls back to the preview, then to a "Captured from" sentence
  // built from the app and, if there is one, the URL. With none of these there is no summary at
  // all.
  EXPECT_EQ(derive(bundle, {}).summary, "transcript text");
  const StoredItem bare = make(ItemType::File, "f");
  EXPECT_EQ(derive(bare, {"App", "https://u", {}, TrustProvenance::Local, SourceKind::BrowserShare})
                .summary,
            "Captured from App: https://u");
  EXPECT_EQ(derive(bare, {"App", {}, {}, TrustProvenance::Local, SourceKind::BrowserShare}).summary,
            "Captured from App");
  EXPECT_FALSE(derive(bare, LOCAL_PICKER).summary);
  EXPECT_FALSE(derive(make(ItemType::Text), LOCAL_PICKER).extracted_text_preview);
}

TEST(Derivation, MergeKeepsWhatTheItemHas) {
  StoredItem item = make(ItemType::File, "f");
  // Each kept value differs from what the merges below would supply, so an overwrite would show.
  item.source_context = SourceContextPayload{SourceKind::BrowserShare, {}, {}, {}, "other", {1, 0}};
  item.trust_context =
      TrustContextPayload{false, TrustProvenance::PairedDevice, UtcTime{5, 0}, UtcTime{6, 0}};
  item.intent_state = IntentState::Pending;

  StoredItem local = item;
  // A local capture leaves trust, source and intent alone. The tags follow the kept source, so the
  // second one is "browser" and not "picker".
  merge_capture_context(local, LOCAL_PICKER);
  EXPECT_EQ(local.trust_context, item.trust_context);
  EXPECT_EQ(local.source_context, item.source_context);
  EXPECT_EQ(local.intent_state, IntentState::Pending);
  EXPECT_EQ(local.semantic_context->tags[1], "browser");

  StoredItem paired = item;
  // A paired-device capture turns local_first on but must not lose the expiry or the revocation,
  // or a revoked item would look valid again.
  merge_capture_context(paired, {{}, {}, {}, TrustProvenance::PairedDevice, SourceKind::Relay});
  EXPECT_TRUE(paired.trust_context->local_first);
  EXPECT_EQ(paired.trust_context->expires_at, (UtcTime{5, 0}));
  EXPECT_EQ(paired.trust_context->revoked_at, (UtcTime{6, 0}));

  StoredItem fresh = make(ItemType::File, "f");
  merge_capture_context(fresh, {{}, {}, {}, TrustProvenance::PairedDevice, SourceKind::Direct});
  EXPECT_EQ(fresh.source_context->source_kind, SourceKind::Direct);
  // A source context made by the merge is dated from the item's creation, not from the moment of
  // merging.
  EXPECT_EQ(fresh.source_context->captured_at, fresh.created_at);
  EXPECT_EQ(fresh.trust_context->provenance, TrustProvenance::PairedDevice);
}

std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// Runs of white space, no-break spaces included, become one space, the ends are trimmed, and then
// the text is cut to 180 scalar values. Since the cut comes last it can leave a space at the end:
// 179 letters, a space and "b" make 181, and the "b" goes. Blank text gives an empty string, while
// absent text stays absent.
TEST(Derivation, CondenseText) {
  struct Case {
    // One input is split into two literals because a "c" straight after \xA0 would be read as a
    // further hex digit.
    std::optional<std::string> in;
    std::optional<std::string> out;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"a\tb\xC2\xA0\xC2\xA0"
       "c",
       "a b c"},
      {"  \n ", ""},
      {"x\xE2\x80\x8By", "x\xE2\x80\x8By"},  // zero-width space is not white space
      {std::string(179, 'a') + "   b", std::string(179, 'a') + " "},
      {repeat("\xC3\xA9", 200), repeat("\xC3\xA9", 180)},  // cut by scalar values, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(condense_text(c.in), c.out) << c.in.value_or("<none>");
}

// An ending counts with its dot and at the very end of the name, but nothing need stand before it:
// ".gz" is an archive name and "gz" is not.
TEST(Derivation, NameHelpers) {
  EXPECT_TRUE(has_bundle_extension("x.FerryloBundle"));
  EXPECT_FALSE(has_bundle_extension("ferrylobundle"));
  EXPECT_FALSE(has_bundle_extension("x.ferrylobundle.zip"));
  EXPECT_FALSE(is_archive_name("gz"));
  EXPECT_TRUE(is_archive_name(".gz"));
  std::vector<std::string> tags;
  push_unique_tag(tags, "a");
  push_unique_tag(tags, "b");
  // A repeated tag is dropped and the first one keeps its place.
  push_unique_tag(tags, "a");
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
  std::vector<SuggestedActionPayload> actions{
      new_suggested_action(SuggestedActionId::Open, "2", 20, true),
      new_suggested_action(SuggestedActionId::Copy, "1a", 10, true),
      new_suggested_action(SuggestedActionId::Download, "1b", 10, true)};
  // The sort must be stable: the two actions of priority 10 keep the order in which they were
  // added.
  sort_actions_by_priority(actions);
  EXPECT_EQ(actions[0].label, "1a");
  EXPECT_EQ(actions[1].label, "1b");
  EXPECT_EQ(actions[2].label, "2");
}

}  // namespace
}  // namespace ferrylo::model
