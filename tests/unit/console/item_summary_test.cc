/*
 * Tests the name shown for an item and its JSON summary, starting from a text item with few fields
 * set and filling in more.
 */
#include "console/item_summary.h"

#include <gtest/gtest.h>

#include "util/json_writer.h"

namespace ferrylo::console {
namespace {

storage::ItemView text_item() {
  storage::ItemView item;
  item.id = "3f2b8c1e-5d4a-4b7e-8c1f-9a7d4c2e1b0f";
  item.type = model::ItemType::Text;
  item.updated_at = {1'700'000'000, 120'000'000};
  return item;
}

TEST(ItemDisplayName, NameWhenPresentEvenEmpty) {
  storage::ItemView item = text_item();
  EXPECT_EQ(item_display_name(item), item.id);
  // An empty name is still a name; the id stands in only when there is none.
  item.name = "";
  EXPECT_EQ(item_display_name(item), "");
  item.name = "notes.txt";
  EXPECT_EQ(item_display_name(item), "notes.txt");
}

TEST(ItemSummaryJson, SevenKeysWithNulls) {
  // Unset fields appear as null rather than being left out, and the 120,000,000 nanoseconds print
  // as .120.
  EXPECT_EQ(
      util::dump_compact(item_summary_json(text_item())),
      R"({"id":"3f2b8c1e-5d4a-4b7e-8c1f-9a7d4c2e1b0f","mime_type":null,"name":null,)"
      R"("sha256":null,"size_bytes":null,"type":"text","updated_at":"2023-11-14T22:13:20.120Z"})");

  storage::ItemView file = text_item();
  file.type = model::ItemType::File;
  file.name = "clip.mp4";
  file.mime_type = "video/mp4";
  // Above 4,294,967,295, so a size cut to 32 bits would show up here.
  file.size_bytes = 5'000'000'000;
  file.sha256 = std::string(64, 'a');
  // Set to prove that it stays out of the JSON.
  file.text_preview = "not part of the summary";
  EXPECT_EQ(
      util::dump_compact(item_summary_json(file)),
      R"({"id":"3f2b8c1e-5d4a-4b7e-8c1f-9a7d4c2e1b0f","mime_type":"video/mp4",)"
      R"("name":"clip.mp4","sha256":")" +
          std::string(64, 'a') +
          R"(","size_bytes":5000000000,"type":"file","updated_at":"2023-11-14T22:13:20.120Z"})");
}

}  // namespace
}  // namespace ferrylo::console
