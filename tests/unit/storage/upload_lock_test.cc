// The order of two uploads of one item's bytes to one relay session.
#include "storage/upload_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "store_fixture.h"

namespace ferrylo::storage {
namespace {

using namespace std::chrono_literals;
using UploadLockTest = testing::StoreTest;

// A second upload of the same item waits for the first (another store handle stands for another
// process); one of another item or session goes on; the write lock's wait hook ends the wait.
TEST_F(UploadLockTest, ASecondUploadOfTheSameBytesWaitsForTheFirst) {
  auto one = open();
  auto two = open();
  ASSERT_TRUE(one && two);
  auto first = RelayUploadLock::acquire(*one, "session", "item");
  ASSERT_TRUE(first) << first.error().text();

  EXPECT_TRUE(RelayUploadLock::acquire(*two, "session", "other item"));
  EXPECT_TRUE(RelayUploadLock::acquire(*two, "other session", "item"));

  std::atomic<bool> taken = false;
  std::thread second([&] {
    auto lock = RelayUploadLock::acquire(*two, "session", "item");
    EXPECT_TRUE(lock) << lock.error().text();
    taken = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(taken) << "taken while the first upload held it";
  first = std::unexpected(StorageError::message("released"));
  second.join();
  EXPECT_TRUE(taken);

  auto held = RelayUploadLock::acquire(*one, "session", "item");
  ASSERT_TRUE(held);
  two->write_lock.set_wait_hook([](std::chrono::milliseconds waited) { return waited >= 50ms; });
  auto ended = RelayUploadLock::acquire(*two, "session", "item");
  ASSERT_FALSE(ended);
  EXPECT_TRUE(is_upload_lock_wait_cancelled(ended.error())) << ended.error().text();
}

}  // namespace
}  // namespace ferrylo::storage
