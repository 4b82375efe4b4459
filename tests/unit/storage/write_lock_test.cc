// The store's write lock between two opens of one store, as two processes have them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/fs.h"
#include "platform/signals.h"
#include "storage/import.h"
#include "storage/item_writes.h"
#include "storage/sandbox.h"
#include "store_fixture.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;
using testing::write_text;

using WriteLockTest = StoreTest;

template <class T>
Status status_of(Result<T> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return {};
}

// A send that reuses a blob races a delete that counts the blob's rows and unlinks it: with
// the lock holding across opens, no row is ever left without its file.
TEST_F(WriteLockTest, ASendAndADeleteInTwoOpensNeverLeaveARowWithoutItsBlob) {
  auto sender = open();
  auto deleter = open();
  ASSERT_TRUE(sender && deleter);
  const fs::path source = tmp_ / "same.bin";
  write_text(source, "the same bytes every round");

  for (int round = 0; round < 40; ++round) {
    auto first = import_files(*sender, {source.string()});
    ASSERT_TRUE(first && first->views.size() == 1) << round;
    const std::string id = first->views.front().id;
    std::thread send([&] { EXPECT_TRUE(import_files(*sender, {source.string()})); });
    std::thread remove([&] { EXPECT_TRUE(delete_item(*deleter, id)); });
    send.join();
    remove.join();

    for (const auto& row : query(*sender, "SELECT content_ref FROM items")) {
      EXPECT_TRUE(fs::exists(root() / row[0])) << "round " << round << ": " << row[0];
    }
  }
}

// A lock file that cannot be locked, refused by the kernel itself (a descriptor opened only to
// name the file, as a file system without locks would refuse any): every writer fails with a
// text naming the data folder, and nothing is written.
TEST_F(WriteLockTest, ALockThatFailsEndsEveryWriterNamingTheDataFolder) {
  auto s = open();
  ASSERT_TRUE(s);
  s->write_lock.attach(
      util::UniqueFd(::open((root() / "ferrylo.lock").c_str(), O_PATH | O_CLOEXEC)), root());
  const std::string expected = "Unable to lock the Ferrylo data folder at " + root().string() +
                               " for writing: Bad file descriptor";
  const fs::path source = tmp_ / "a.txt";
  write_text(source, "bytes");
  struct Case {
    const char* writer;
    std::function<Status()> write;
  } cases[] = {
      {"send", [&] { return status_of(import_files(*s, {source.string()})); }},
      {"note", [&] { return status_of(save_text_note(*s, "text")); }},
      {"delete", [&] { return delete_item(*s, "any"); }},
  };
  for (const auto& c : cases) {
    const Status written = c.write();
    ASSERT_FALSE(written) << c.writer;
    EXPECT_EQ(written.error().text(), expected) << c.writer;
  }
  auto tried = s->write_lock.try_acquire();
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error().text(), expected);
  EXPECT_EQ(query(*s, "SELECT count(*) FROM items"),
            (std::vector<std::vector<std::string>>{{"0"}}));
}

// Workspaces made while other opens sweep "staging" all the time: none is taken between its
// creation and its lock.
TEST_F(WriteLockTest, ANewWorkspaceIsNeverSweptFromUnderItsOwner) {
  ASSERT_TRUE(open());
  const fs::path staging = root() / "staging";
  std::atomic<bool> done = false;
  std::thread sweeper([&] {
    while (!done) sweep_staging(staging, util::utc_now());
  });
  for (int round = 0; round < 300; ++round) {
    auto workspace = create_staging_workspace(staging);
    ASSERT_TRUE(workspace) << round << ": " << workspace.error().text();
    EXPECT_TRUE(fs::is_directory(workspace->path())) << round;
    auto staged = import_into_sandbox(std::nullopt, *workspace, tmp_ / "missing", "imports", false);
    EXPECT_TRUE(staged) << round;
  }
  done = true;
  sweeper.join();
}

// A writer waiting for the lock that another open holds: its note lies in "staging" only, under
// a name the next start sweeps, and the wait ends when its hook gives up or at Ctrl+C, writing
// nothing.
TEST_F(WriteLockTest, AWaitForTheLockEndsOnItsHookOrCtrlCAndLeavesNoNote) {
  auto holder = open();
  auto writer = open();
  ASSERT_TRUE(holder && writer);
  auto held = holder->write_lock.acquire();
  ASSERT_TRUE(held);
  const auto staged_note = [&] {
    std::vector<std::string> names;
    for (const auto& name : names_in(writer->staging_dir)) {
      if (platform::is_temporary_name(name)) names.push_back(name);
    }
    return names.size() == 1;
  };

  writer->write_lock.set_wait_hook([&](std::chrono::milliseconds) {
    EXPECT_TRUE(staged_note());
    EXPECT_FALSE(fs::exists(root() / "notes"));
    return true;
  });
  auto hooked = save_text_note(*writer, "waits");
  ASSERT_FALSE(hooked);
  EXPECT_TRUE(is_write_lock_wait_cancelled(hooked.error()));
  writer->write_lock.set_wait_hook({});

  // Ctrl+C while the wait has no hook: the signal is caught for the test's own safety, as a
  // command's scope would.
  platform::InterruptScope scope;
  ASSERT_TRUE(scope.catching());
  // Sent once the note is staged, or after a while all the same: a writer that stored its note
  // elsewhere must fail the checks below, not wait for ever.
  std::atomic<bool> done{false};
  std::thread ctrl_c([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && !staged_note() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(::getpid(), SIGINT);
  });
  auto interrupted = save_text_note(*writer, "waits too");
  done = true;
  ctrl_c.join();
  ASSERT_FALSE(interrupted);
  EXPECT_TRUE(is_write_lock_wait_cancelled(interrupted.error()));
  EXPECT_TRUE(platform::interrupt_requested());
  platform::clear_interrupt();

  EXPECT_FALSE(fs::exists(root() / "notes"));
  EXPECT_TRUE(names_in(writer->staging_dir).empty());
  EXPECT_TRUE(query(*writer, "SELECT id FROM items").empty());
}

}  // namespace
}  // namespace ferrylo::storage
