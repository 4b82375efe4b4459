// Files moved into the store ahead of their rows: what a killed run was placing goes at the next
// start, unless a row names it; what a running one is placing stays.
#include "storage/placement.h"

#include <gtest/gtest.h>

#include "storage/item_writes.h"
#include "store_fixture.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

class PlacementTest : public testing::StoreTest {
 protected:
  // The marker a killed run left: a file of that name that nobody holds.
  void leave_marker(Storage& s, const std::string& content_ref) {
    write_text(s.staging_dir / platform::unique_name(PLACEMENT_PREFIX, ""), content_ref);
  }
};

TEST_F(PlacementTest, AStartSettlesWhatAKilledRunWasPlacingAndNothingARunningOneIs) {
  auto s = open();
  ASSERT_TRUE(s);
  auto note = save_text_note(*s, "kept");
  ASSERT_TRUE(note);
  ASSERT_TRUE(platform::create_dir_all(s->blobs_dir));
  write_text(root() / "notes" / "orphan.txt", "no row names it");
  write_text(tmp_ / "outside.txt", "not ours");
  leave_marker(*s, "notes/orphan.txt");
  leave_marker(*s, note->content_ref);                // its row was committed
  leave_marker(*s, "blobs/" + std::string(64, 'a'));  // killed before the move
  leave_marker(*s, "../../../outside.txt");           // never a file of the store
  // A running placement, and a file it moved already.
  auto live = PendingPlacement::begin(*s, "notes/live.txt");
  ASSERT_TRUE(live);
  write_text(root() / "notes" / "live.txt", "being placed");

  {
    // While another holds the write lock, nothing is decided.
    auto held = s->write_lock.acquire();
    ASSERT_TRUE(held);
    auto busy = open();
    ASSERT_TRUE(busy);
    EXPECT_TRUE(fs::exists(root() / "notes" / "orphan.txt"));
  }
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_FALSE(fs::exists(root() / "notes" / "orphan.txt"));
  EXPECT_EQ(read_text(root() / note->content_ref), "kept");
  EXPECT_EQ(read_text(tmp_ / "outside.txt"), "not ours");
  EXPECT_EQ(read_text(root() / "notes" / "live.txt"), "being placed");
  std::vector<std::string> markers;
  for (const auto& name : names_in(s->staging_dir)) {
    if (name.starts_with(PLACEMENT_PREFIX)) markers.push_back(name);
  }
  EXPECT_EQ(markers.size(), 1u) << "only the running one's";

  live = std::unexpected(StorageError::message("done"));  // its row is committed: the marker goes
  for (const auto& name : names_in(s->staging_dir))
    EXPECT_FALSE(name.starts_with(PLACEMENT_PREFIX));
}

}  // namespace
}  // namespace ferrylo::storage
