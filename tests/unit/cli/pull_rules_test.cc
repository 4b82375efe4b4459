// The rules by which a pull orders what the relay lists against what this device holds:
// deletions against stored versions, records against deletions made here, and the same rules
// asked again when a record is stored after a wait.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cli/pull_pass.h"
#include "relay/loopback_relay.h"
#include "storage/item_writes.h"
#include "storage/items.h"
#include "storage/pairing.h"
#include "storage/sync_log.h"
#include "unit/relay/relay_test_support.h"
#include "unit/storage/store_fixture.h"
#include "util/sha256.h"
#include "util/time.h"

namespace ferrylo::cli {
namespace {

using namespace std::chrono_literals;
using test_relay::FaultRule;
using test_relay::Json;
using test_relay::LoopbackRelay;

// Whole seconds of a time a little in the past, so that a pull takes every one it sees.
const int64_t T = util::utc_now().seconds - 1000;

std::string at(int64_t seconds) {
  return util::format_rfc3339_z({seconds, 0});
}

class PullRulesTest : public storage::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store = open();
    ASSERT_TRUE(store);
    context.storage = store;
    auto loaded = storage::load_or_create_pairing(*store->db);
    ASSERT_TRUE(loaded);
    token = loaded->pairing_token;
  }

  void put_note(const std::string& id, int64_t t) {
    relay.put_item(token, Json{{"id", id},
                               {"type", "text"},
                               {"device_id", "phone-1"},
                               {"updated_at", at(t)},
                               {"text_content", "note " + id}});
  }
  void put_tombstone(const std::string& id, int64_t t) {
    relay.put_item(token, Json{{"id", id},
                               {"type", "text"},
                               {"device_id", "phone-1"},
                               {"updated_at", at(t)},
                               {"deleted", true}});
  }
  void put_file(const std::string& id, const std::string& bytes, int64_t t) {
    relay.put_item(token, Json{{"id", id},
                               {"type", "file"},
                               {"name", id + ".bin"},
                               {"mime_type", "application/octet-stream"},
                               {"size_bytes", bytes.size()},
                               {"sha256", util::sha256_hex(bytes)},
                               {"device_id", "phone-1"},
                               {"updated_at", at(t)}});
    relay.put_blob(token, id, at(t), bytes);
  }

  PullOutcome pull() {
    auto outcome = pull_relay_items(context);
    EXPECT_TRUE(outcome) << outcome.error().text();
    return outcome ? std::move(*outcome) : PullOutcome{};
  }

  std::optional<util::UtcTime> stored_at(const std::string& id) {
    auto t = storage::item_updated_at(*store->db, id);
    EXPECT_TRUE(t);
    return t ? *t : std::nullopt;
  }

  LoopbackRelay relay;
  relay::CliContext context = relay::testing::test_context(relay.base_url());
  std::shared_ptr<storage::Storage> store;
  std::string token;
};

// A pulled deletion removes the stored version only when it is no older than that version: one
// older is of a version the item has since left behind. What it removes is logged at the
// deletion's own time.
TEST_F(PullRulesTest, ADeletionRemovesOnlyAVersionNoNewerThanItself) {
  const struct Case {
    const char* id;
    int64_t deleted_at;
    bool removed;
  } cases[] = {{"older", T - 1, false}, {"same-time", T, true}, {"newer", T + 1, true}};
  for (const auto& c : cases) put_note(c.id, T);
  ASSERT_EQ(pull().imported.size(), std::size(cases));
  for (const auto& c : cases) put_tombstone(c.id, c.deleted_at);
  const PullOutcome outcome = pull();
  for (const auto& c : cases) {
    const bool removed = std::ranges::count(outcome.deleted_ids, c.id) == 1;
    EXPECT_EQ(removed, c.removed) << c.id;
    EXPECT_EQ(stored_at(c.id).has_value(), !c.removed) << c.id;
    auto deleted = storage::latest_deletion(*store->db, c.id);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, c.removed ? std::optional<util::UtcTime>({c.deleted_at, 0}) : std::nullopt)
        << c.id;
  }
}

// A deletion made here is logged no earlier than the version it removes, even one stamped ahead
// of this device's clock, and then outranks every record no newer than itself; a later record
// brings the item back.
TEST_F(PullRulesTest, ADeletionMadeHereOutranksEveryRecordNoNewerThanItself) {
  const int64_t ahead = util::utc_now().seconds + 3600;  // a peer whose clock is an hour ahead
  put_note("x", ahead);
  ASSERT_EQ(pull().imported.size(), 1u);
  auto removed = storage::delete_item(*store, "x");
  ASSERT_TRUE(removed && *removed);
  auto deleted = storage::latest_deletion(*store->db, "x");
  ASSERT_TRUE(deleted && *deleted);
  EXPECT_GE(**deleted, (util::UtcTime{ahead, 0}));

  // Records the relay may still list from devices that had not seen the deletion.
  for (const int64_t t : {T, ahead}) {
    put_note("x", t);
    EXPECT_TRUE(pull().imported.empty()) << at(t);
    EXPECT_FALSE(stored_at("x")) << at(t);
  }
  put_note("x", (*deleted)->seconds + 1);
  EXPECT_EQ(pull().imported.size(), 1u);
  EXPECT_TRUE(stored_at("x"));
}

// Two pulls at once: one lists a file and waits on its download while another stores the item and
// a third applies its deletion. The first stores nothing when its download ends: the deletion
// is asked about again under the write lock.
TEST_F(PullRulesTest, ADeletionAppliedWhileARecordDownloadsWins) {
  put_file("f", "the bytes of f", T);
  const auto held = relay.hold(FaultRule::delayed("GET", "/v1/relay/blob/chunk*", 0ms).times(1));
  std::optional<Result<PullOutcome>> first;
  std::thread slow([&] { first = pull_relay_items(context); });
  while (relay.held_ports(held).empty()) std::this_thread::sleep_for(1ms);

  ASSERT_EQ(pull().imported.size(), 1u);
  put_tombstone("f", T + 1);
  ASSERT_EQ(pull().deleted_ids, std::vector<std::string>{"f"});
  relay.release(held);
  slow.join();

  ASSERT_TRUE(first && *first) << (*first).error().text();
  EXPECT_TRUE((*first)->imported.empty());
  EXPECT_TRUE((*first)->failed.empty());
  EXPECT_FALSE(stored_at("f"));
  auto names = platform::list_dir_names(root() / "blobs");
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty()) << "the download's file went with it";
}

}  // namespace
}  // namespace ferrylo::cli
