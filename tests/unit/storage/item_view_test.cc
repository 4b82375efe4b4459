// Item views: absolute blob paths and note texts.
#include "storage/item_view.h"

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "util/compiler_warnings.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// Checks how a stored item becomes the view given to callers, for files and images on one side and
// text notes on the other. Items are built in memory and never inserted, so the conversion gets
// its input from the item passed in and the files under the root. The fixture opens a store for
// each test, which then places just the files it needs.
model::StoredItem item_of(model::ItemType type, std::string content_ref) {
  model::StoredItem item;
  FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
  item.id = "i";
  FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_END
  item.item_type = type;
  item.content_ref = std::move(content_ref);
  item.device_id = "dev";
  item.name = "n";
  item.size_bytes = 3;
  return item;
}

class ItemViewTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    s_ = open();
    ASSERT_TRUE(s_);
  }
  std::shared_ptr<Storage> s_;
};

TEST_F(ItemViewTest, FilesShowTheirAbsolutePathAndKeepTheStoredReference) {
  const auto view = to_item_view(*s_, item_of(model::ItemType::File, "blobs/ab12.pdf"));
  EXPECT_EQ(view.content_ref, root().string() + "/blobs/ab12.pdf");
  EXPECT_EQ(view.storage_path, "blobs/ab12.pdf");
  EXPECT_FALSE(view.text_content);
  EXPECT_EQ(view.name, "n");
  EXPECT_EQ(view.size_bytes, 3);

  // A reference that climbs out of the root is not joined to it; both fields carry the stored text
  // as it is.
  const auto unsafe = to_item_view(*s_, item_of(model::ItemType::Image, "../../etc/passwd"));
  EXPECT_EQ(unsafe.content_ref, "../../etc/passwd") << "never resolved outside the root";
  EXPECT_EQ(unsafe.storage_path, "../../etc/passwd");
}

TEST_F(ItemViewTest, TextsCarryTheirNoteWhenItCanBeRead) {
  fs::create_directories(root() / "notes");
  write_text(root() / "notes" / "a.txt", "hello \xE2\x9C\x93");
  // Neither byte can occur in valid UTF-8, so this note exists and can be opened but yields no
  // text.
  write_text(root() / "notes" / "bad.txt", "\xFF\xFE");
  write_text(tmp_ / "secret.txt", "outside");
  struct Case {
    const char* content_ref;
    std::optional<std::string> text;
  } cases[] = {
      {"notes/a.txt", "hello \xE2\x9C\x93"},
      {"notes/missing.txt", std::nullopt},
      {"notes/bad.txt", std::nullopt},
      {"../../../secret.txt", std::nullopt},
  };
  std::vector<model::StoredItem> items;
  for (const auto& c : cases) items.push_back(item_of(model::ItemType::Text, c.content_ref));
  // Missing, undecodable and outside notes become views without text instead of failing the batch,
  // and views keep the order of their items.
  const auto views = to_item_views(*s_, items);
  ASSERT_EQ(views.size(), std::size(cases));
  for (size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(views[i].text_content, cases[i].text) << cases[i].content_ref;
    EXPECT_EQ(views[i].content_ref, cases[i].content_ref);
    EXPECT_FALSE(views[i].storage_path);
  }
}

}  // namespace
}  // namespace ferrylo::storage
