// The pairing row: creation once, the token's form, rotation and replacement.
#include "storage/pairing.h"

#include <gtest/gtest.h>

#include <latch>
#include <regex>
#include <thread>

#include "store_fixture.h"

namespace ferrylo::storage {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Covers the pairing record, which holds this device's id, its token and its display name. The
// load call creates the record when there is none and returns the stored one afterwards, so tests
// use it both to set up and to read back. Tokens are replaced by rotation, by saving a given text
// or by updating each row. The last test lets several connections create the record at the same
// moment.
class PairingTest : public testing::StoreTest {};

const std::regex TOKEN_FORM("HX-[A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}");

TEST_F(PairingTest, TheRecordIsMadeOnceWithItsTokenAndDisplayName) {
  auto s = open();
  ASSERT_TRUE(s);
  auto record = load_or_create_pairing(*s->db);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_TRUE(std::regex_match(record->device_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")))
      << record->device_id;
  EXPECT_TRUE(std::regex_match(record->pairing_token, TOKEN_FORM)) << record->pairing_token;
  // The name takes the first eight characters of the id, which are the group before its first
  // dash.
  EXPECT_EQ(record->display_name, "Ferrylo " + record->device_id.substr(0, 8));
  EXPECT_EQ(*load_or_create_pairing(*s->db), *record);
}

TEST_F(PairingTest, TokensUseLettersAndDigitsOnly) {
  bool saw_digit = false, saw_letter = false;
  for (int i = 0; i < 200; ++i) {
    const std::string token = new_pairing_token();
    ASSERT_TRUE(std::regex_match(token, TOKEN_FORM)) << token;
    // The first three characters are the fixed "HX-", whose letters would otherwise satisfy the
    // letter check for every token.
    for (char c : token.substr(3)) {
      saw_digit |= c >= '0' && c <= '9';
      saw_letter |= c >= 'A' && c <= 'Z';
    }
  }
  EXPECT_TRUE(saw_digit && saw_letter);
}

TEST_F(PairingTest, RotatingChangesOnlyTheToken) {
  auto s = open();
  ASSERT_TRUE(s);
  const auto before = *load_or_create_pairing(*s->db);
  auto first = rotate_pairing_token(*s->db);
  auto second = rotate_pairing_token(*s->db);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_NE(*first, before.pairing_token);
  const auto after = *load_or_create_pairing(*s->db);
  // Each rotation replaces the one before, so only the second token is still valid in the stored
  // record.
  EXPECT_EQ(after.pairing_token, *second);
  EXPECT_EQ(after.device_id, before.device_id);
  EXPECT_EQ(after.display_name, before.display_name);
}

TEST_F(PairingTest, ASavedTokenIsStoredUnchanged) {
  auto s = open();
  ASSERT_TRUE(s);
  // Saving neither checks the form nor trims, and empty text is accepted. The quote in the last
  // value must be stored as data and not end the SQL string.
  for (const std::string token :
       {"lower-case", "", " padded ", "HX-ABCD", "x'; DROP TABLE pairing;--"}) {
    ASSERT_TRUE(save_pairing_token(*s->db, token)) << token;
    EXPECT_EQ(load_or_create_pairing(*s->db)->pairing_token, token) << token;
  }
}

TEST_F(PairingTest, UpdatingSetsTheTokenOfEveryRow) {
  auto s = open();
  ASSERT_TRUE(s);
  // A second device row shows that the update does not pick out one device.
  exec(*s, "INSERT INTO pairing VALUES ('second-device', 'HX-OLD0-OLD0-OLD0', 'Ferrylo second-')");
  ASSERT_TRUE(update_pairing_token(*s->db, "HX-NEW0-NEW0-NEW0"));
  EXPECT_EQ(query(*s, "SELECT DISTINCT pairing_token FROM pairing"), (Rows{{"HX-NEW0-NEW0-NEW0"}}));
  EXPECT_EQ(query(*s, "SELECT count(*) FROM pairing"), (Rows{{"2"}}));
}

// Several processes may create the record of a new store at once, each on its own connection.
TEST_F(PairingTest, ConcurrentCreatorsShareOneDeviceId) {
  auto s = open();
  ASSERT_TRUE(s);
  // Clears the table so that the threads compete to create the record and do not just read an
  // existing one.
  exec(*s, "DELETE FROM pairing");
  constexpr int CREATORS = 8;
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < CREATORS; ++i) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2((root() / "ferrylo.sqlite3").c_str(), &raw,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr),
              SQLITE_OK);
    // A connection that meets a lock waits up to five seconds; without this it would get a busy
    // error at once and the test would fail by chance.
    sqlite3_busy_timeout(raw, 5000);
    connections.push_back(std::make_unique<Connection>(sql::Database(raw)));
  }
  // Sized beforehand, so each thread writes its own element and no lock is needed.
  std::vector<std::string> ids(CREATORS);
  std::latch start(CREATORS);
  std::vector<std::thread> threads;
  for (int i = 0; i < CREATORS; ++i) {
    // The index is captured by value because the loop goes on changing it; what is captured by
    // reference outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      // No thread goes on until all eight have arrived, which makes their calls overlap as far as
      // possible.
      start.arrive_and_wait();
      auto record = load_or_create_pairing(*connections[i]);
      // A failure puts its text in place of the id, so it shows up in the comparison. Should all
      // fail alike, the row count at the end still catches it.
      ids[i] = record ? record->device_id : record.error().text();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < CREATORS; ++i) EXPECT_EQ(ids[i], ids[0]) << i;
  EXPECT_EQ(query(*s, "SELECT count(*) FROM pairing"), (Rows{{"1"}}));
}

}  // namespace
}  // namespace ferrylo::storage
