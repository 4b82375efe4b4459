// The store's write lock between two opens of one store, as two processes have them.
#include <gtest/gtest.h>

#include <thread>

#include "storage/import.h"
#include "storage/item_writes.h"
#include "store_fixture.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;
using testing::write_text;

using WriteLockTest = StoreTest;

// A send that reuses a blob races a delete that counts the blob's rows and unlinks it: with
// the lock holding across opens, no row is ever left without its file.
TEST_F(WriteLockTest, ASendAndADeleteInTwoOpensNeverLeaveARowWithoutItsBlob) {
  auto sender = open();
  auto deleter = open();
  ASSERT_TRUE(sender && deleter);
  const fs::path source = tmp_ / "same.bin";
  write_text(source, "the same bytes every round");

  for (int round = 0; round < 40; ++round) {
    auto first = import_send_paths(*sender, {source.string()});
    ASSERT_TRUE(first && first->size() == 1) << round;
    const std::string id = first->front().id;
    std::thread send([&] { EXPECT_TRUE(import_send_paths(*sender, {source.string()})); });
    std::thread remove([&] { EXPECT_TRUE(delete_item(*deleter, id)); });
    send.join();
    remove.join();

    for (const auto& row : query(*sender, "SELECT content_ref FROM items")) {
      EXPECT_TRUE(fs::exists(root() / row[0])) << "round " << round << ": " << row[0];
    }
  }
}

}  // namespace
}  // namespace ferrylo::storage
