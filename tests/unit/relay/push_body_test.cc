/*
 * Checks that relay_push_body_len predicts the exact byte count of a push body. The expected size
 * comes from building the same JSON with the real item writer and taking its length. The samples
 * mix items with few fields set and one with nearly all set, so escapes, nulls, numbers and nested
 * objects all have to be counted alike. A change to the body's keys or layout must be made in the
 * measuring code and in sent_body together.
 */
#include "relay/push_body.h"

#include <gtest/gtest.h>

#include <vector>

#include "model/json_forms.h"
#include "util/compiler_warnings.h"
#include "util/json_writer.h"

namespace ferrylo::relay {
namespace {

using model::RelayItemPayload;

// The body as the push writes it: declaration order, direct writers.
std::string sent_body(std::string_view token, std::string_view device_id,
                      const std::vector<RelayItemPayload>& items) {
  std::string out;
  util::JsonWriter w(out);
  w.begin_object()
      .key("token")
      .string(token)
      .key("deviceId")
      .string(device_id)
      .key("items")
      .begin_array();
  // Uses the model's own item writer, so a field added there but not to the measurement shows up
  // as a length mismatch.
  for (const auto& item : items) model::write_relay_item_json(w, item);
  w.end_array().end_object();
  return out;
}

std::vector<RelayItemPayload> sample_items() {
  RelayItemPayload bare;
  bare.id = "t1";
  FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
  bare.device_id = "d";
  FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_END
  bare.updated_at = {1735787045, 123000000};

  RelayItemPayload full;
  // The quote and the backslash each need an escape, so this id is longer in the body than in
  // memory.
  full.id = "f\"1\\";
  full.type = model::ItemType::Image;
  full.device_id = "d\xC3\xA9v";
  full.name = "photo \xF0\x9F\x93\xB7.png";
  full.mime_type = "image/png";
  // The minus sign takes a byte too: -12 is three characters.
  full.size_bytes = -12;
  full.sha256 = std::string(64, 'a');
  full.updated_at = {-62135596800, 1};
  // JSON forbids raw control characters in strings, so the newline, the tab and \x01 must all be
  // measured in escaped form.
  full.text_content = "line\nbreak\ttab\x01";
  full.bytes_b64 = "aGVsbG8=";
  full.deleted = false;
  full.source_context = model::SourceContextPayload{.source_kind = model::SourceKind::FilePicker,
                                                    .source_app = "Files",
                                                    .source_url = std::nullopt,
                                                    .source_title = "</script>",
                                                    .source_device_id = "d",
                                                    .captured_at = {1, 500}};
  full.semantic_context = model::SemanticContextPayload{.primary_label = "Image",
                                                        .summary = std::nullopt,
                                                        .extracted_text_preview = "\xC3\xA9",
                                                        .tags = {"image", "png"}};
  // The second number does not fit in 32 bits, so its ten digits would be miscounted by a narrower
  // type.
  full.suggested_actions = {{model::SuggestedActionId::Open, "Open", -3, true},
                            {model::SuggestedActionId::SendToDevice, "Send", 9000000000, false}};
  full.intent_state = model::IntentState::Revoked;
  full.trust_context =
      model::TrustContextPayload{.local_first = true,
                                 .provenance = model::TrustProvenance::PairedDevice,
                                 .expires_at = util::UtcTime{253402300799, 999999999},
                                 .revoked_at = std::nullopt};
  // The bare item comes first and last, so a prefix of one is the small case and all three need
  // two separating commas.
  return {bare, full, bare};
}

TEST(PushBodyLen, EqualsTheBytesOfTheBodySent) {
  const std::vector<RelayItemPayload> items = sample_items();
  struct Case {
    std::string token;
    std::string device_id;
    size_t count;
  } cases[] = {
      {"HX-AB12-CD34-EF56", "3f2b8c1e-0000-4000-8000-9a7d4c2e1b0f", 0},
      {"quote\" back\\slash", "d\x7f\x1f", 1},
      {"\xE2\x82\xAC token", "id", 3},
  };
  for (const auto& c : cases) {
    // Takes the first count items: 0 gives an empty array, 1 the bare item alone, 3 the whole
    // sample.
    const std::vector<RelayItemPayload> some(items.begin(),
                                             items.begin() + static_cast<long>(c.count));
    auto len = relay_push_body_len(c.token, c.device_id, some);
    ASSERT_TRUE(len) << len.error().text();
    EXPECT_EQ(*len, sent_body(c.token, c.device_id, some).size()) << c.token;
  }
}

TEST(PushBodyLen, EmptyListIs37BytesAndTheEscapedTexts) {
  auto len = relay_push_body_len("a\"b", "\xC3\xA9", {});
  ASSERT_TRUE(len);
  // The 37 bytes are {"token":"","deviceId":"","items":[]}. The token a"b takes 4 with its
  // backslash, and the accented letter stays as its 2 UTF-8 bytes, 43 in all.
  EXPECT_EQ(*len, 37u + 4 + 2);
}

// The byte \xFF occurs nowhere in valid UTF-8, so the measurement must fail rather than return a
// length. select_push_payloads avoids this by putting replacement characters in such text first.
TEST(PushBodyLen, TextThatIsNotUtf8CannotBeMeasured) {
  RelayItemPayload item;
  item.id = "x";
  FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
  item.device_id = "d";
  FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_END
  item.name = "bad \xFF name";
  auto len = relay_push_body_len("t", "d", std::vector{item});
  ASSERT_FALSE(len);
  EXPECT_EQ(len.error().kind(), StorageError::Kind::Json);
}

}  // namespace
}  // namespace ferrylo::relay
