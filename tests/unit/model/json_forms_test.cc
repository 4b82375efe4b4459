/*
 * Pins the JSON and text forms of the model: enum names, relay and stored items, item lists and
 * the text of single columns. full_item supplies a payload with awkward values, which is written
 * in declaration order, written again with sorted keys, and read back for comparison. read_item
 * parses text and then reads an item from it, and the tests after it cover both the variants
 * accepted and the exact errors given for the rest. Column enum readers differ from the others in
 * that they fall back to a default instead of failing.
 */
#include "model/json_forms.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "model/transport_mode.h"

namespace ferrylo::model {
namespace {

// Callers must name E, since the compiler cannot deduce it from nested braces. A name that is not
// recognised gives an empty optional, which compares unequal to the value and fails the test.
template <class E>
void expect_names_round_trip(std::initializer_list<std::pair<E, const char*>> cases) {
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(as_str(value), text);
    EXPECT_EQ(enum_from_str<E>(text), value) << text;
  }
}

TEST(Enums, EveryStringBothWays) {
  expect_names_round_trip<ItemType>(
      {{ItemType::Text, "text"}, {ItemType::Image, "image"}, {ItemType::File, "file"}});
  expect_names_round_trip<SourceKind>({{SourceKind::Composer, "composer"},
                                       {SourceKind::Paste, "paste"},
                                       {SourceKind::DragDrop, "drag_drop"},
                                       {SourceKind::FilePicker, "file_picker"},
                                       {SourceKind::BrowserShare, "browser_share"},
                                       {SourceKind::Relay, "relay"},
                                       {SourceKind::Direct, "direct"}});
  expect_names_round_trip<IntentState>({{IntentState::Captured, "captured"},
                                        {IntentState::Pending, "pending"},
                                        {IntentState::Sent, "sent"},
                                        {IntentState::Resumed, "resumed"},
                                        {IntentState::Completed, "completed"},
                                        {IntentState::Revoked, "revoked"}});
  expect_names_round_trip<TrustProvenance>(
      {{TrustProvenance::Local, "local"},
       {TrustProvenance::PairedDevice, "paired_device"},
       {TrustProvenance::BrowserExtension, "browser_extension"}});
  expect_names_round_trip<SuggestedActionId>(
      {{SuggestedActionId::Copy, "copy"},
       {SuggestedActionId::Open, "open"},
       {SuggestedActionId::Download, "download"},
       {SuggestedActionId::OpenBundle, "open_bundle"},
       {SuggestedActionId::SendToDevice, "send_to_device"},
       {SuggestedActionId::ResumeLater, "resume_later"},
       {SuggestedActionId::SummarizeLater, "summarize_later"}});
  expect_names_round_trip<TransportMode>({{TransportMode::Auto, "auto"},
                                          {TransportMode::P2p, "p2p"},
                                          {TransportMode::Relay, "relay"}});
  // Names match by exact case.
  EXPECT_FALSE(enum_from_str<ItemType>("Image"));
}

// The command line's word loses white space at its ends, Unicode kinds such as the no-break space
// and U+2028 included, but not inside, so "re lay" is refused. The configuration reader takes the
// exact word and words its error differently.
TEST(TransportModeWord, CommandLineIsTrimmedAndCaseFoldedConfigurationIsExact) {
  struct Case {
    const char* word;
    std::optional<TransportMode> mode;
  } cases[] = {
      {" Relay ", TransportMode::Relay}, {"P2P", TransportMode::P2p},
      {"AUTO\t", TransportMode::Auto},   {"\xC2\xA0relay\xE2\x80\xA8", TransportMode::Relay},
      {"re lay", std::nullopt},          {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_transport_mode(c.word), c.mode) << c.word;
  EXPECT_EQ(invalid_transport_mode_error("re lay").text(),
            "invalid transport mode 're lay'; use auto, p2p, or relay");
  EXPECT_EQ(invalid_transport_mode_error("").text(),
            "invalid transport mode ''; use auto, p2p, or relay");
  EXPECT_EQ(*transport_mode_variant_from_str("relay"), TransportMode::Relay);
  for (const char* bad : {"Relay", " relay"}) {
    auto r = transport_mode_variant_from_str(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(),
              fmt::format("unknown variant `{}`, expected one of `auto`, `p2p`, `relay`", bad));
  }
  EXPECT_EQ(transport_mode_json(TransportMode::P2p), "p2p");
}

// The values are picked for their written form: a name with a two-byte letter and a control
// character, a negative size, a NaN, object keys out of order, and times with no fraction, 120 ms,
// 1.5 ms and single nanoseconds. Fields not set here must appear as null.
RelayItemPayload full_item() {
  RelayItemPayload item;
  item.id = "id-1";
  item.type = ItemType::File;
  item.name = "caf\xC3\xA9\x1f.txt";
  item.size_bytes = -1;
  item.updated_at = {1'700'000'000, 0};
  item.device_id = "dev";
  item.deleted = false;
  item.halvex_equation = util::JsonValue{{"z", 1}, {"a", 2}};
  item.halvex_metadata = HalvexMetadataPayload{true, false, true, std::nan(""), 7, std::nullopt};
  item.source_context =
      SourceContextPayload{SourceKind::FilePicker, std::nullopt, "https://x",
                           std::nullopt,           "dev",        {1'700'000'000, 120'000'000}};
  item.semantic_context =
      SemanticContextPayload{"File", std::nullopt, std::nullopt, {"file", "picker"}};
  item.suggested_actions = {{SuggestedActionId::Open, "Open", 10, true}};
  item.intent_state = IntentState::Sent;
  item.trust_context =
      TrustContextPayload{true, TrustProvenance::Local, UtcTime{1'700'000'000, 1'500'000},
                          UtcTime{1'700'000'000, 123'456'789}};
  return item;
}

// Fields follow the struct's order, except inside halvex_equation, whose keys come out sorted. A
// time's fraction takes 0, 3, 6 or 9 digits, the fewest that hold it exactly: 1,500,000 ns is
// written as .001500. The control character is escaped while the accented letter stays as UTF-8,
// and NaN, which JSON cannot express, becomes null.
TEST(JsonForms, DirectFormKeepsDeclarationOrder) {
  std::string out;
  util::JsonWriter w(out);
  write_relay_item_json(w, full_item());
  EXPECT_EQ(
      out,
      R"({"id":"id-1","type":"file","name":"café\u001f.txt","mime_type":null,"size_bytes":-1,"sha256":null,)"
      R"("updated_at":"2023-11-14T22:13:20Z","device_id":"dev","text_content":null,"bytes_b64":null,)"
      R"("deleted":false,"halvex_equation":{"a":2,"z":1},)"
      R"("halvex_metadata":{"enabled":true,"eligible":false,"bypassed":true,"entropy":null,"equation_weight_bytes":7,"verification":null},)"
      R"("source_context":{"source_kind":"file_picker","source_app":null,"source_url":"https://x","source_title":null,"source_device_id":"dev","captured_at":"2023-11-14T22:13:20.120Z"},)"
      R"("semantic_context":{"primary_label":"File","summary":null,"extracted_text_preview":null,"tags":["file","picker"]},)"
      R"("suggested_actions":[{"id":"open","label":"Open","priority":10,"enabled":true}],"intent_state":"sent",)"
      R"("trust_context":{"local_first":true,"provenance":"local","expires_at":"2023-11-14T22:13:20.001500Z","revoked_at":"2023-11-14T22:13:20.123456789Z"}})");
  std::string empty;
  util::JsonWriter ew(empty);
  // An empty list is written as an array, not as null.
  write_suggested_actions_json(ew, {});
  EXPECT_EQ(empty, "[]");
}

// The same item as above passes through a JSON value first, which loses the declaration order:
// keys are sorted in nested objects too, while arrays keep theirs.
TEST(JsonForms, ValueFormSortsKeysAtEveryLevel) {
  EXPECT_EQ(
      util::dump_compact(relay_item_to_json_value(full_item())),
      R"({"bytes_b64":null,"deleted":false,"device_id":"dev","halvex_equation":{"a":2,"z":1},)"
      R"("halvex_metadata":{"bypassed":true,"eligible":false,"enabled":true,"entropy":null,"equation_weight_bytes":7,"verification":null},)"
      R"("id":"id-1","intent_state":"sent","mime_type":null,"name":"café\u001f.txt",)"
      R"("semantic_context":{"extracted_text_preview":null,"primary_label":"File","summary":null,"tags":["file","picker"]},)"
      R"("sha256":null,"size_bytes":-1,)"
      R"("source_context":{"captured_at":"2023-11-14T22:13:20.120Z","source_app":null,"source_device_id":"dev","source_kind":"file_picker","source_title":null,"source_url":"https://x"},)"
      R"("suggested_actions":[{"enabled":true,"id":"open","label":"Open","priority":10}],"text_content":null,)"
      R"("trust_context":{"expires_at":"2023-11-14T22:13:20.001500Z","local_first":true,"provenance":"local","revoked_at":"2023-11-14T22:13:20.123456789Z"},)"
      R"("type":"file","updated_at":"2023-11-14T22:13:20Z"})");
}

// A stored item names its type "item_type" where a relay item says "type". Sorted keys put
// content_ref first and updated_at last, and times left unset are written as the Unix epoch.
TEST(JsonForms, StoredItemValueUsesItemTypeKey) {
  StoredItem item;
  item.id = "i";
  item.item_type = ItemType::Image;
  item.content_ref = "blobs/x.png";
  const std::string text = util::dump_compact(item_to_json_value(item));
  EXPECT_TRUE(text.starts_with(
      R"({"content_ref":"blobs/x.png","created_at":"1970-01-01T00:00:00Z","device_id":"",)"))
      << text;
  EXPECT_NE(text.find(R"("item_type":"image")"), std::string::npos);
  EXPECT_EQ(text.find(R"("type")"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("trust_context":null,"updated_at":"1970-01-01T00:00:00Z"})"))
      << text;
}

// Takes JSON as text so that cases can be written as literals. The result holds either the item or
// the error.
Result<RelayItemPayload> read_item(std::string_view text) {
  TRY_ASSIGN(util::json::Node node, util::json::parse(text));
  return read_relay_item(node);
}

// Holds just the four fields a relay item cannot do without. The +02:00 offset shows that times
// are converted to UTC: 12:00 becomes 10:00.
constexpr const char* MINIMAL =
    R"({"id":"a","type":"text","updated_at":"2024-05-01T12:00:00+02:00","device_id":"d"})";

TEST(JsonForms, RelayItemReadsTheFormsItMayCome) {
  auto min = read_item(MINIMAL);
  ASSERT_TRUE(min) << min.error().text();
  // Absent fields take defaults: the intent is Captured and the list of actions is empty.
  EXPECT_EQ(min->intent_state, IntentState::Captured);
  EXPECT_TRUE(min->suggested_actions.empty());
  EXPECT_EQ(util::format_rfc3339_z(min->updated_at), "2024-05-01T10:00:00Z");

  // Reverse order, an unknown key, an enum written as a one-key object.
  auto reversed = read_item(
      R"({"newer_field":[1,{"x":2}],"device_id":"d","updated_at":"2024-05-01 10:00:00utc","type":{"image":null},"id":"a"})");
  ASSERT_TRUE(reversed) << reversed.error().text();
  EXPECT_EQ(reversed->type, ItemType::Image);
  EXPECT_EQ(reversed->updated_at, min->updated_at);

  // The positional form; a semantic context may leave out its tags.
  std::string array =
      R"(["a","file",null,null,5,null,"2024-05-01T10:00:00Z","d",null,null,null,null,)"
      R"(null,null,["L",null,"p"],[],"sent",null])";
  auto positional = read_item(array);
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->size_bytes, 5);
  EXPECT_EQ(positional->semantic_context->extracted_text_preview, "p");
  EXPECT_TRUE(positional->semantic_context->tags.empty());

  std::string written;
  util::JsonWriter w(written);
  write_relay_item_json(w, full_item());
  auto round = read_item(written);
  ASSERT_TRUE(round) << round.error().text();
  auto expected = full_item();
  // Without this the comparison would fail twice over, as NaN is not equal even to itself.
  expected.halvex_metadata->entropy.reset();  // NaN is written as null
  EXPECT_EQ(*round, expected);
}

TEST(JsonForms, RelayItemFailures) {
  // An object left open after the required fields, so that each case adds the one it is about and
  // closes the brace.
  const std::string head =
      R"({"id":"a","type":"text","updated_at":"2024-05-01T10:00:00Z","device_id":"d",)";
  std::string seventeen =
      R"(["a","file",null,null,5,null,"2024-05-01T10:00:00Z","d",null,null,null,null,null,null,null,[],"sent"])";
  // Ends before suggested_actions and intent_state, which may both be left out. Reading therefore
  // gets as far as the missing 18th element, and the error says 17 although 15 were given.
  std::string fifteen =
      R"(["a","file",null,null,5,null,"2024-05-01T10:00:00Z","d",null,null,null,null,null,null,null])";
  // A field that may be absent is not always allowed to be null: intent_state, suggested_actions
  // and tags refuse it. A key given twice fails even if its first value was null. Sizes must be
  // written as integers, so 1.0 and 1e3 fail, and 9223372036854775808 is one more than an int64_t
  // holds. Where several fields are missing, the first in declaration order is named, here
  // updated_at before device_id.
  struct Case {
    std::string text;
    const char* error_start;
  } cases[] = {
      {head + R"("intent_state":null})", "invalid type: null, expected value"},
      {head + R"("suggested_actions":null})", "invalid type: null, expected a sequence"},
      {head + R"("semantic_context":{"primary_label":"x","tags":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"a","type":"text","name":null,"name":"x","updated_at":"2024-05-01T10:00:00Z","device_id":"d"})",
       "duplicate field `name`"},
      {R"({"id":"a","type":"text"})", "missing field `updated_at`"},
      {head + R"("size_bytes":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {head + R"("size_bytes":1e3})", "invalid type: floating point `1e3`, expected i64"},
      {head + R"("size_bytes":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"a","type":"Image","updated_at":"2024-05-01T10:00:00Z","device_id":"d"})",
       "unknown variant `Image`, expected one of `text`, `image`, `file`"},
      {head + R"("halvex_metadata":{"eligible":true,"bypassed":false}})",
       "missing field `enabled`"},
      {head + R"("source_context":{"source_kind":"relay","source_device_id":"d"}})",
       "missing field `captured_at`"},
      {seventeen, "invalid length 17, expected struct RelayItemPayload with 18 elements"},
      {fifteen, "invalid length 17, expected struct RelayItemPayload with 18 elements"},
      {"7", "invalid type: integer `7`, expected struct RelayItemPayload"},
  };
  for (const auto& c : cases) {
    auto r = read_item(c.text);
    ASSERT_FALSE(r) << c.text;
    // Compares the start of the message, so any text after it does not matter.
    EXPECT_TRUE(r.error().text().starts_with(c.error_start))
        << c.text << "\n -> " << r.error().text();
  }
}

// One bad element fails the list, and the good one before it is not returned. Two items with the
// same id are both kept, so the reader does not remove duplicates.
TEST(JsonForms, ItemListFailsAsAWhole) {
  auto node = util::json::parse(std::string("[") + MINIMAL + R"(,{"id":"b"}])");
  ASSERT_TRUE(node);
  EXPECT_FALSE(deserialize_relay_item_list(*node));
  auto ok = util::json::parse(std::string("[") + MINIMAL + "," + MINIMAL + "]");
  EXPECT_EQ(deserialize_relay_item_list(*ok)->size(), 2u);
}

TEST(JsonForms, ColumnForms) {
  // A null column is an error here, not an absent context, so a caller has to deal with null
  // before parsing.
  EXPECT_FALSE(parse_source_context_column_text("null"));
  EXPECT_FALSE(
      parse_source_context_column_text(R"({"source_kind":"relay","source_device_id":"d"})"));
  // White space around the object and keys not known to the reader are accepted.
  auto extra = parse_source_context_column_text(
      R"( {"source_kind":"relay","source_device_id":"d","captured_at":"2024-01-01T00:00:00Z","new":1} )");
  ASSERT_TRUE(extra) << extra.error().text();
  EXPECT_EQ(extra->source_kind, SourceKind::Relay);
  // Text left over after the object is an error, even though the object itself is complete.
  EXPECT_FALSE(parse_trust_context_column_text(R"({"local_first":true,"provenance":"local"} x)"));
  EXPECT_EQ(parse_suggested_actions_column_text("[]")->size(), 0u);
  EXPECT_FALSE(parse_suggested_actions_column_text("{}"));

  // These two readers cannot fail: text that matches no name exactly, be it empty or in the wrong
  // case, gives Captured for the intent and Text for the item type. "Completed" with a capital
  // thus reads as Captured.
  EXPECT_EQ(intent_state_from_column_text("revoked"), IntentState::Revoked);
  EXPECT_EQ(intent_state_from_column_text("Completed"), IntentState::Captured);
  EXPECT_EQ(intent_state_from_column_text(""), IntentState::Captured);
  EXPECT_EQ(item_type_from_column_text("file"), ItemType::File);
  EXPECT_EQ(item_type_from_column_text("IMAGE"), ItemType::Text);
}

}  // namespace
}  // namespace ferrylo::model
