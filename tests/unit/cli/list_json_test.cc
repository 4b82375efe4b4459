// `list --json` written directly against the generic form it must equal byte for byte.
#include "cli/list_json.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/item_json.h"
#include "storage/items.h"
#include "unit/storage/store_fixture.h"

namespace ferrylo::cli {
namespace {

using model::UtcTime;

// The text of every odd kind a view can carry: escapes, controls, DEL, non-ASCII, a line
// separator, a bidirectional control.
const std::string ODD =
    "q\"b\\s/\b\t\n\f\r\x01\x1f\x7f \xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8 \xE2\x80\xAE";

// Each call builds a new view, so a test can change its copy. Some optional members are left out
// on purpose, which puts nulls inside the nested objects too.
storage::ItemView full_view() {
  storage::ItemView v;
  v.id = "id-" + ODD;
  v.type = model::ItemType::Image;
  v.content_ref = "/root/" + ODD;
  v.storage_path = "blobs/" + ODD;
  v.created_at = UtcTime{0, 0};
  // The second numbers used in this view run from 0 over 1'500'000 and 120'000'000 to 123'456'789,
  // so both trailing zeros and a full nine digits have to be written alike.
  v.updated_at = UtcTime{1718000000, 123'456'789};
  v.device_id = ODD;
  v.name = ODD;
  v.mime_type = "image/png";
  // The smallest 64-bit value. It is written as a subtraction because 9223372036854775808 without
  // its sign does not fit the signed type.
  v.size_bytes = -9'223'372'036'854'775'807 - 1;
  v.sha256 = "ab";
  v.text_preview = ODD;
  v.text_content = ODD;
  v.source_context = model::SourceContextPayload{
      model::SourceKind::DragDrop, ODD, std::nullopt, "t", "dev", UtcTime{1, 120'000'000}};
  v.semantic_context = model::SemanticContextPayload{ODD, std::nullopt, "x", {ODD, "", "z"}};
  v.suggested_actions = {{model::SuggestedActionId::SendToDevice, ODD, -3, true},
                         {model::SuggestedActionId::Copy, "", 9'000'000'000, false}};
  v.intent_state = model::IntentState::Revoked;
  v.trust_context = model::TrustContextPayload{true, model::TrustProvenance::PairedDevice,
                                               UtcTime{2, 1'500'000}, std::nullopt};
  return v;
}

TEST(ItemViewJson, IsTheGenericFormByteForByte) {
  // Only the ID is set, so the other members are written from their defaults.
  storage::ItemView bare;
  bare.id = "bare";
  storage::ItemView broken = full_view();
  // Both ways of writing must deal with invalid bytes identically; the test does not fix what they
  // turn them into.
  broken.name = std::string("bad \xFF\xFE utf-8 \xC3");  // a damaged row's text
  // Empty lists and an absent nested object, with the expiry and revocation times swapped compared
  // with the full view.
  storage::ItemView empty_lists = full_view();
  empty_lists.suggested_actions.clear();
  empty_lists.semantic_context->tags.clear();
  empty_lists.source_context.reset();
  empty_lists.trust_context->expires_at.reset();
  empty_lists.trust_context->revoked_at = UtcTime{3, 0};
  struct Case {
    const char* name;
    storage::ItemView view;
  } cases[] = {{"bare", bare}, {"full", full_view()}, {"broken", broken}, {"empty", empty_lists}};
  for (const auto& c : cases) {
    std::string direct;
    util::JsonWriter w(direct);
    write_item_view_json(w, c.view);
    EXPECT_EQ(direct, util::dump_compact(item_view_json(c.view))) << c.name;
  }
}

class ItemListJsonTest : public storage::testing::StoreTest {
 protected:
  // What `list --json` printed into a file standing in for standard output.
  std::string printed(const storage::Storage& s) {
    // The output is redirected at the descriptor, so it is caught even if it is written without
    // the stdio buffer.
    const auto out = tmp_ / "stdout";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    // Keeps the real standard output so that it can be put back afterwards.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    auto rows = storage::list_items(*s.db);
    EXPECT_TRUE(rows);
    // The result is held and checked only after standard output is back, so a failure message does
    // not end up in the file.
    const Status done = print_item_list_json(s, std::move(*rows));
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_TRUE(done) << done.error().text();
    return storage::testing::read_text(out);
  }

  // Adds a note's row and, if text is given, the file it refers to. Without text the row points to
  // a file that does not exist.
  void store_note(storage::Storage& s, const std::string& id, int64_t second,
                  const std::optional<std::string>& text) {
    model::StoredItem item;
    item.id = id;
    item.content_ref = "notes/" + id + ".txt";
    item.created_at = item.updated_at = UtcTime{second, 0};
    item.device_id = "dev";
    item.text_preview = "preview";
    if (text) storage::testing::write_text(root() / item.content_ref, *text);
    ASSERT_TRUE(storage::upsert_item(*s.db, item));
  }
};

TEST_F(ItemListJsonTest, StreamsNotesAndPrintsWhatTheGenericFormWould) {
  auto s = open();
  ASSERT_TRUE(s);
  std::filesystem::create_directories(root() / "notes");
  // Longer than one piece, with a four-byte character across the boundary of the first.
  std::string big(1u << 20, 'a');
  // Only two characters are left at that position, so the last two are replaced by the four bytes.
  // The character then starts at 1,048,574, with two bytes before the 1 MiB mark and two after it.
  big.replace(big.size() - 2, 4, "\xF0\x9F\x98\x80");
  // Each line feed takes two bytes once escaped, so these 3 MiB grow to 6 MiB in the output.
  big += ODD + std::string(3u << 20, '\n');
  store_note(*s, "big", 5, big);
  store_note(*s, "odd", 4, ODD);
  store_note(*s, "empty", 3, "");
  // The text breaks off after three bytes of a four-byte character.
  store_note(*s, "not-utf8", 2, "cut \xF0\x9F\x98");
  store_note(*s, "missing", 1, std::nullopt);
  // An item that is no note, and whose blob is not written, goes through the same list.
  model::StoredItem file;
  file.id = "file";
  file.item_type = model::ItemType::File;
  file.content_ref = "blobs/ab.pdf";
  file.device_id = "dev";
  ASSERT_TRUE(storage::upsert_item(*s->db, file));

  // The expected text is built the generic way, with all views loaded at once and dumped as one
  // value.
  util::JsonValue items = util::JsonValue::array();
  auto rows = storage::list_items(*s->db);
  ASSERT_TRUE(rows);
  for (auto& view : storage::to_item_views(*s, std::move(*rows))) {
    items.push_back(item_view_json(view));
  }
  const std::string expected = util::dump_compact({{"items", items}, {"ok", true}}) + "\n";
  const std::string got = printed(*s);
  // Sizes are compared first and the texts only as a bool, because EXPECT_EQ on the texts would
  // print megabytes on a failure.
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the streamed list differs from the generic one";
  // Makes sure that the data really includes an item without text, so that the comparison covers
  // it.
  EXPECT_NE(got.find(R"("text_content":null)"), std::string::npos);
}

TEST_F(ItemListJsonTest, AnEmptyCacheIsAnEmptyList) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(printed(*s), "{\"items\":[],\"ok\":true}\n");
}

}  // namespace
}  // namespace ferrylo::cli
