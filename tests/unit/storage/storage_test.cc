// Opening a profile's store: layout, schema, migrations, failures and the staging sweep.
#include "storage/storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "storage/items.h"
#include "storage/pairing.h"
#include "storage/sandbox.h"
#include "storage/sync_log.h"
#include "store_fixture.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;
using testing::PROFILE;
using testing::StoreTest;
using testing::write_text;

// Sets the last-write time of `p` (not of a link's target) to `now` plus `offset_seconds`.
void set_mtime(const fs::path& p, util::UtcTime now, int64_t offset_seconds, long nanos = -1) {
  // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
  // last-write time.
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = now.seconds + offset_seconds;
  // Negative takes the nanoseconds of `now`; zero or more replaces them, which lets a test place
  // two files one nanosecond apart.
  times[1].tv_nsec = nanos >= 0 ? nanos : static_cast<long>(now.nanos);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

using OpenStoreTest = StoreTest;

// Pins the whole outcome of a first open: directories, modes, columns, indexes and connection
// settings. A change to the schema has to be repeated here, text for text.
TEST_F(OpenStoreTest, CreatesPrivateLayoutSchemaAndSettings) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->root, root());
  EXPECT_EQ(s->blobs_dir, root() / "blobs");
  EXPECT_EQ(s->staging_dir, root() / "staging");
  EXPECT_EQ(s->db, s->log_db) << "one connection behind both handles";
  EXPECT_FALSE(fs::exists(root() / "notes")) << "created by the first note";

  // The parents are checked along with the root, since the open creates the whole chain from the
  // data directory down.
  for (const auto& dir :
       {data_dir(), data_dir() / "ferrylo", root(), s->blobs_dir, s->staging_dir}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  // The "-wal" and "-shm" files exist while a connection in WAL mode is open, so `s` must still be
  // alive here.
  for (const char* file : {"ferrylo.sqlite3", "ferrylo.sqlite3-wal", "ferrylo.sqlite3-shm"}) {
    EXPECT_EQ(mode_of(root() / file), 0600u) << file;
  }

  using Rows = std::vector<std::vector<std::string>>;
  // The name "notnull" is quoted because NOTNULL is an operator in SQLite. `id` shows 0 there, as
  // a TEXT primary key does not imply NOT NULL. A default is given as SQL text, so 'captured'
  // keeps its quotes. The rows also fix the column order: the last five are those that an older
  // table gains at its end.
  EXPECT_EQ(
      query(*s, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('items')"),
      (Rows{{"id", "TEXT", "0", "NULL", "1"},
            {"type", "TEXT", "1", "NULL", "0"},
            {"content_ref", "TEXT", "1", "NULL", "0"},
            {"created_at", "TEXT", "1", "NULL", "0"},
            {"updated_at", "TEXT", "1", "NULL", "0"},
            {"device_id", "TEXT", "1", "NULL", "0"},
            {"name", "TEXT", "0", "NULL", "0"},
            {"mime_type", "TEXT", "0", "NULL", "0"},
            {"size_bytes", "INTEGER", "0", "NULL", "0"},
            {"sha256", "TEXT", "0", "NULL", "0"},
            {"text_preview", "TEXT", "0", "NULL", "0"},
            {"source_context_json", "TEXT", "0", "NULL", "0"},
            {"semantic_context_json", "TEXT", "0", "NULL", "0"},
            {"suggested_actions_json", "TEXT", "0", "NULL", "0"},
            {"intent_state", "TEXT", "1", "'captured'", "0"},
            {"trust_context_json", "TEXT", "0", "NULL", "0"}}));
  EXPECT_EQ(query(*s, "SELECT name, \"notnull\", pk FROM pragma_table_info('sync_log')"),
            (Rows{{"id", "0", "1"},
                  {"device_id", "1", "0"},
                  {"item_id", "1", "0"},
                  {"op", "1", "0"},
                  {"updated_at", "1", "0"},
                  {"payload", "1", "0"}}));
  EXPECT_EQ(
      query(*s, "SELECT name, \"notnull\", pk FROM pragma_table_info('pairing')"),
      (Rows{{"device_id", "0", "1"}, {"pairing_token", "1", "0"}, {"display_name", "1", "0"}}));
  // Indexes that SQLite makes by itself for primary keys have no SQL text, and the filter leaves
  // them out. The statements are compared as stored, so even a change of spacing in one shows up
  // here.
  EXPECT_EQ(query(*s,
                  "SELECT name, tbl_name, sql FROM sqlite_master "
                  "WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            (Rows{{"idx_items_content_ref", "items",
                   "CREATE INDEX idx_items_content_ref ON items(content_ref)"},
                  {"idx_items_sha256", "items", "CREATE INDEX idx_items_sha256 ON items(sha256)"},
                  {"idx_items_updated_at", "items",
                   "CREATE INDEX idx_items_updated_at ON items(updated_at DESC)"},
                  {"idx_relay_blobs_confirmed", "relay_blobs",
                   "CREATE INDEX idx_relay_blobs_confirmed ON relay_blobs(session, verified_at)"},
                  {"idx_sync_log_deleted_items", "sync_log",
                   "CREATE INDEX idx_sync_log_deleted_items ON sync_log(item_id, updated_at) "
                   "WHERE op = 'delete'"},
                  {"idx_sync_log_deletes", "sync_log",
                   "CREATE INDEX idx_sync_log_deletes ON sync_log(updated_at DESC) "
                   "WHERE op = 'delete'"},
                  {"idx_sync_log_updated_at", "sync_log",
                   "CREATE INDEX idx_sync_log_updated_at ON sync_log(updated_at DESC)"}}));
  EXPECT_EQ(query(*s, "SELECT count(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"),
            (Rows{{"0"}}));

  // WAL mode is kept in the database file, but the next two settings belong to a connection and
  // have to be read through the store's own. 1 is NORMAL for synchronous, 2 is MEMORY for
  // temp_store.
  EXPECT_EQ(query(*s, "PRAGMA journal_mode"), (Rows{{"wal"}}));
  EXPECT_EQ(query(*s, "PRAGMA synchronous"), (Rows{{"1"}}));
  EXPECT_EQ(query(*s, "PRAGMA temp_store"), (Rows{{"2"}}));
  // The test has not asked for a pairing: the open itself made the row.
  EXPECT_EQ(query(*s, "SELECT count(*) FROM pairing"), (Rows{{"1"}}));
}

TEST_F(OpenStoreTest, ASecondOpenKeepsTheOnePairingRow) {
  PairingRecord first;
  {
    auto s = open();
    ASSERT_TRUE(s);
    // Copied out of the block, which lets go of the first store before the second open reads the
    // row again.
    first = *load_or_create_pairing(*s->db);
  }
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(*load_or_create_pairing(*s->db), first);
  EXPECT_EQ(query(*s, "SELECT count(*) FROM pairing"),
            (std::vector<std::vector<std::string>>{{"1"}}));
}

// "FERRYLO\\CLI" gives the same root as the profile the fixture uses. A hyphen is no separator, so
// "Ferrylo-CLI" stays one component and names another root beside it.
TEST_F(OpenStoreTest, ProfileLetterCaseAndSeparatorsNameTheSameRoot) {
  auto upper = open_storage("FERRYLO\\CLI");
  ASSERT_TRUE(upper) << upper.error().text();
  EXPECT_EQ((*upper)->root, root());
  auto fallback = open_storage("Ferrylo-CLI");
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_EQ((*fallback)->root, data_dir() / "ferrylo-cli");
}

// A plain TEST, as the function works on text alone and needs no store. The two backslashes in
// "a/b\\\\c" as compiled leave an empty component, which is dropped. The other cases need full
// Unicode lower-casing: the Greek sigma depends on its place in the word, and U+0130 becomes two
// code points, "i" and U+0307.
TEST(ProfileRelativePath, LowerCasesFullyAndSplitsAtEitherSeparator) {
  struct Case {
    const char* profile;
    const char* path;
  } cases[] = {
      {"ferrylo\\cli", "ferrylo/cli"},
      {"FERRYLO\\CLI", "ferrylo/cli"},
      {"ferrylo-cli", "ferrylo-cli"},
      {"a/b\\\\c", "a/b/c"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},      // ΟΔΟΣ -> οδος, final ς
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // ΣΑ -> σα: not word-final
      {"\xC4\xB0X", "i\xCC\x87x"},               // İX -> i̇x
  };
  for (const auto& c : cases)
    EXPECT_EQ(profile_relative_path(c.profile).string(), c.path) << c.profile;
}

// An open makes the root, then the blobs directory, then opens the database, then makes the
// staging directory. Each setup spoils one step and lets the earlier ones pass, so the text tells
// which step stopped. The messages show the profile as it was passed, "FERRYLO\\Cli", but the path
// in lower case.
TEST_F(OpenStoreTest, FailuresNameTheirStep) {
  const fs::path db = root() / "ferrylo.sqlite3";
  struct Case {
    const char* name;
    const char* profile;
    std::function<void()> setup;
    std::string error;
  } cases[] = {
      {"file where a parent of the root should be", "FERRYLO\\Cli",
       [&] {
         fs::create_directories(data_dir());
         write_text(data_dir() / "ferrylo", "x");
       },
       "failed to resolve Ferrylo base directory for FERRYLO\\Cli: failed to create Ferrylo base "
       "directory at " +
           root().string() + ": Not a directory (kind: NotADirectory, raw_os_error: Some(20))"},
      {"file where the root should be (already exists is ignored; blobs then fails)", PROFILE,
       [&] {
         fs::create_directories(root().parent_path());
         write_text(root(), "x");
       },
       "failed to create blobs directory at " + (root() / "blobs").string() +
           ": Not a directory (kind: NotADirectory, raw_os_error: Some(20))"},
      {"a database file that is not a database", PROFILE,
       [&] {
         fs::create_directories(root());
         write_text(db, std::string(4096, 'x'));
       },
       "failed to open Ferrylo database at " + db.string() +
           ": sqlite pragma journal_mode=WAL failed for " + db.string() +
           ": file is not a database"},
      {"file where staging should be", PROFILE,
       [&] {
         fs::create_directories(root());
         write_text(root() / "staging", "x");
       },
       "Unable to create Ferrylo staging directory at " + (root() / "staging").string()},
  };
  for (const auto& c : cases) {
    // Starts each case from nothing; a file left by the one before would fail an earlier step than
    // the one meant.
    platform::remove_tree(data_dir());
    c.setup();
    auto opened = open_storage(c.profile);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().kind(), StorageError::Kind::Message) << c.name;
    EXPECT_EQ(opened.error().text(), c.error) << c.name;
  }

  // Paths are shown in their display form; a database path that is not UTF-8 is refused.
  const fs::path odd = data_dir() / "odd\xFF";
  const std::string odd_db =
      (data_dir() / "odd\xEF\xBF\xBD" / "ferrylo" / "cli" / "ferrylo.sqlite3").string();
  // The directories with the odd name are made without complaint; the refusal comes only when the
  // database is opened.
  auto not_utf8 = open_storage_under(odd, PROFILE);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().text(), "failed to open Ferrylo database at " + odd_db +
                                         ": sqlite connection open failed for " + odd_db +
                                         ": the path is not valid UTF-8");

  // No data directory at all: this fails before a path can be built, so the message has none.
  auto unresolved = open_storage_under(std::nullopt, "Ferrylo\\CLI");
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().text(),
            "failed to resolve Ferrylo base directory for Ferrylo\\CLI: Unable to resolve data "
            "directory");
}

// Creating the directory reports that the name exists, which is ignored, and the open needs
// nothing inside it. The file is left as it was. A file in place of "staging" does fail the open,
// as the table above shows.
TEST_F(OpenStoreTest, AFileWhereBlobsShouldBeDoesNotFailTheOpen) {
  fs::create_directories(root());
  write_text(root() / "blobs", "x");
  EXPECT_TRUE(open());
  EXPECT_TRUE(fs::is_regular_file(root() / "blobs"));
}

TEST_F(OpenStoreTest, AnElevenColumnItemsTableGainsTheLaterColumns) {
  fs::create_directories(root());
  {
    // The older file is written through a connection of its own, in a block that ends before the
    // store opens it.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((root() / "ferrylo.sqlite3").c_str(), &raw), SQLITE_OK);
    sql::Database old(raw);
    // Nothing here sets user_version, so it stays at SQLite's default of 0, and the open below
    // still owes this file its one-time sweep. The rows are there to show that the migration keeps
    // data.
    ASSERT_TRUE(sql::execute_batch(
        old.get(),
        "CREATE TABLE items (id TEXT PRIMARY KEY, type TEXT NOT NULL, content_ref TEXT NOT NULL, "
        "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, device_id TEXT NOT NULL, name TEXT, "
        "mime_type TEXT, size_bytes INTEGER, sha256 TEXT, text_preview TEXT);"
        "INSERT INTO items VALUES ('old-1', 'file', 'blobs/ab.pdf', '2024-01-02T03:04:05+00:00', "
        "'2024-01-02T03:04:05.250+00:00', 'dev-a', 'a.pdf', 'application/pdf', 7, 'ab', NULL);"
        "CREATE TABLE sync_log (id TEXT PRIMARY KEY, device_id TEXT NOT NULL, item_id TEXT NOT "
        "NULL, op TEXT NOT NULL, updated_at TEXT NOT NULL, payload TEXT NOT NULL);"
        "CREATE INDEX idx_sync_log_updated_at ON sync_log(updated_at DESC);"
        "INSERT INTO sync_log VALUES ('l-1', 'dev-a', 'gone-1', 'delete', "
        "'2024-01-01T00:00:00+00:00', '{}');"));
  }
  // Temporary files an older version left beside the notes and blobs go at this first open.
  const std::string dead_tmp = ".x.txt." + std::string(36, 'b') + ".tmp";
  // Made by hand, as the store has not been opened yet and there would be no place for the
  // leftovers.
  fs::create_directories(root() / "blobs");
  fs::create_directories(root() / "notes");
  write_text(root() / "blobs" / dead_tmp, "cut short");
  write_text(root() / "notes" / dead_tmp, "cut short");
  write_text(root() / "notes" / "1-kept.txt", "a note");
  auto s = open();
  ASSERT_TRUE(s);
  // `cid` counts from 0: the eleven old columns are 0 to 10, and 11 is the first one added.
  const auto columns = query(*s, "SELECT name FROM pragma_table_info('items') WHERE cid >= 11");
  EXPECT_EQ(columns, (std::vector<std::vector<std::string>>{{"source_context_json"},
                                                            {"semantic_context_json"},
                                                            {"suggested_actions_json"},
                                                            {"intent_state"},
                                                            {"trust_context_json"}}));
  // Reads the old row through the present reader, which has to accept NULL in the nullable columns
  // added.
  auto items = list_items(*s->db);
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 1u);
  const auto& item = items->front();
  EXPECT_EQ(item.id, "old-1");
  EXPECT_EQ(item.item_type, model::ItemType::File);
  EXPECT_EQ(item.intent_state, model::IntentState::Captured);
  // 2024-01-02T03:04:05 in UTC is 1,704,164,645 seconds after the epoch; the fraction .250 becomes
  // 250,000,000 nanoseconds.
  EXPECT_EQ(item.updated_at, (util::UtcTime{1704164645, 250'000'000}));
  EXPECT_EQ(item.size_bytes, 7);
  EXPECT_FALSE(item.source_context);
  EXPECT_FALSE(item.trust_context);
  EXPECT_TRUE(item.suggested_actions.empty());
  // Looks at the table itself, not at the reader: the added column is NOT NULL, so rows already
  // there take its default.
  EXPECT_EQ(query(*s, "SELECT intent_state FROM items"),
            (std::vector<std::vector<std::string>>{{"captured"}}));

  EXPECT_FALSE(fs::exists(root() / "blobs" / dead_tmp));
  EXPECT_FALSE(fs::exists(root() / "notes" / dead_tmp));
  // The sweep goes by the form of temporary names and leaves a finished note alone.
  EXPECT_TRUE(fs::exists(root() / "notes" / "1-kept.txt"));

  // The older log gains the index of its deletions, and its entries are read through it.
  DeleteTombstoneCursor tombstones(*s->db);
  // Two layers are checked: the call succeeded, and it gave an entry and not the end of the list.
  auto first = tombstones.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->item_id, "gone-1");
  EXPECT_EQ(query(*s, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_sync_log_deletes'"),
            (std::vector<std::vector<std::string>>{{"1"}}));

  // The older file gains the content index too, and the lookups of new content use it.
  for (const char* lookup :
       {"SELECT id FROM items WHERE content_ref = 'blobs/ab.pdf' AND device_id = 'dev-a' "
        "ORDER BY updated_at DESC LIMIT 1",
        "SELECT COUNT(*) FROM items WHERE content_ref = 'blobs/ab.pdf'"}) {
    // The description of a plan step is the last column of its row, hence `back()`. Without the
    // content index the first lookup could walk the index on updated_at instead, which already has
    // the order it asks for.
    const auto plan = query(*s, std::string("EXPLAIN QUERY PLAN ") + lookup);
    ASSERT_FALSE(plan.empty()) << lookup;
    EXPECT_NE(plan.front().back().find("idx_items_content_ref"), std::string::npos)
        << lookup << ": " << plan.front().back();
  }
  // The plans above are of statements written out in this test; this runs the store's own lookup
  // on the migrated row.
  auto found = find_item_by_content_ref(*s->db, "blobs/ab.pdf", "dev-a");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "old-1");
}

// The one-time look beside the notes and blobs is recorded only once it has run: a first open
// killed after the migration and before it runs it again at the next open, and only then is it
// done for good.
TEST_F(OpenStoreTest, TheOneTimeSweepIsRecordedOnlyOnceItRan) {
  {
    auto s = open();
    ASSERT_TRUE(s);
    // The mark that the sweep has run. It is kept in the database file, so a later open sees it.
    EXPECT_EQ(query(*s, "PRAGMA user_version"), (std::vector<std::vector<std::string>>{{"1"}}));
    // As a first open killed between the migration and the sweep leaves it.
    exec(*s, "PRAGMA user_version = 0");
  }
  // 36 characters stand where a temporary name has its unique part; a name of another form, such
  // as ".hidden.tmp", is left by the sweep of "staging" too.
  const std::string dead_tmp = ".x.txt." + std::string(36, 'c') + ".tmp";
  // An open creates "blobs" but leaves "notes" to the first note, and none is written here.
  fs::create_directories(root() / "notes");
  write_text(root() / "notes" / dead_tmp, "cut short");
  write_text(root() / "blobs" / dead_tmp, "cut short");
  {
    // This open finds the mark at 0, sweeps both folders and sets the mark again.
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_FALSE(fs::exists(root() / "notes" / dead_tmp));
    EXPECT_FALSE(fs::exists(root() / "blobs" / dead_tmp));
  }
  // Done: "notes" and "blobs" are not listed again.
  write_text(root() / "notes" / dead_tmp, "left alone");
  // The store is dropped at once: what counts is what the open did to the files.
  ASSERT_TRUE(open());
  EXPECT_TRUE(fs::exists(root() / "notes" / dead_tmp));
}

TEST_F(OpenStoreTest, TheSweepRemovesWhatKilledRunsLeftAndNothingARunningOneHolds) {
  // Creates the layout and settles the one-time sweep of "notes" and "blobs". The open under test
  // is the second one, which is why the leftover put into "blobs" below survives it.
  ASSERT_TRUE(open());
  const fs::path staging = root() / "staging";
  // The sweep takes its own time a little later, so the young directory below is given a margin of
  // 60 seconds instead of sitting right at the limit.
  const util::UtcTime now = util::utc_now();
  constexpr int64_t DAY = 86'400;

  // Targets for the links below. Removing a tree has to remove the links in it and not follow
  // them, or these files would be lost.
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside / "linked-dir");
  write_text(outside / "target.txt", "kept");
  write_text(outside / "linked-dir" / "inner.txt", "kept");

  // Left by killed runs: workspaces and partial downloads nobody holds, whatever their age.
  fs::create_directories(staging / "job-old" / "imports" / "deep");
  write_text(staging / "job-old" / "imports" / "a.bin", "a");
  fs::create_symlink(outside / "target.txt", staging / "job-old" / "imports" / "link");
  fs::create_symlink(outside / "linked-dir", staging / "job-old" / "dirlink");
  // Set after the contents, because adding an entry to a directory renews its last-write time.
  set_mtime(staging / "job-old", now, -DAY - 1);
  // Made just now and still swept: for a "job-" folder the question is whether somebody holds it,
  // not how old it is.
  fs::create_directories(staging / "job-young");
  write_text(staging / "0123.part", "partial");
  // Other directories age out after a day; files and links stay.
  fs::create_directories(staging / "other-old");
  // Three days old, past the limit of 86,400 seconds that applies to directories with other names.
  set_mtime(staging / "other-old", now, -3 * DAY);
  fs::create_directories(staging / "other-young");
  // 86,340 seconds old, a minute short of the limit, so it stays.
  set_mtime(staging / "other-young", now, -(DAY - 60));
  write_text(staging / "old-file", "f");
  // Ten days old, yet kept: going by age is for directories, and a plain file with an unknown name
  // is not touched.
  set_mtime(staging / "old-file", now, -10 * DAY);
  fs::create_directory_symlink(outside / "linked-dir", staging / "old-link");
  // Held by a running process: stays, however old.
  auto workspace = create_staging_workspace(staging);
  ASSERT_TRUE(workspace);
  // Well past a day, so that only the hold can be what keeps it.
  set_mtime(workspace->path(), now, -3 * DAY);
  // The returned object keeps the hold, so it has to live until the second open is over. The file
  // has the ".part" ending of the abandoned download above and differs from it only in being held.
  auto partial = platform::create_owned_file(staging, [] { return std::string("held.part"); });
  ASSERT_TRUE(partial);
  // A killed run's workspace guarded by its lock file, which nobody holds any more, and a lock
  // file left without its workspace.
  fs::create_directories(staging / "job-dead" / "imports");
  // Contents, so that the sweep has to remove a tree and not just an empty folder.
  write_text(staging / "job-dead" / "imports" / "b.bin", "b");
  // A lock file of the right name that nobody has locked: its presence alone does not protect the
  // workspace.
  write_text(staging / "job-dead.lock", "");
  write_text(staging / "job-lone.lock", "");
  // Temporary files of atomic writes: those of notes and blobs lie in "staging", the
  // configuration's beside it in the root; "notes" and "blobs" are never listed.
  const std::string dead_tmp = ".x.png." + std::string(36, 'a') + ".tmp";
  write_text(staging / dead_tmp, "cut short");
  write_text(root() / dead_tmp, "cut short");
  write_text(root() / "blobs" / dead_tmp, "left by an older version");
  write_text(staging / ".hidden.tmp", "not ours");
  // Held like the partial download, but in the root, where the dead file of the same kind must go.
  auto live_tmp = platform::create_owned_file(
      root(), [] { return platform::unique_name(".ferrylo-cli.toml.", ".tmp"); });
  ASSERT_TRUE(live_tmp);
  auto live_note_tmp = platform::write_temporary_file(staging, "1-2.txt", "being written");
  ASSERT_TRUE(live_note_tmp);

  // The sweep under test. The holders above are still in scope, in this same process, and count as
  // running ones.
  ASSERT_TRUE(open());
  const std::string held = workspace->path().filename().string();
  // The whole listing is compared, so a leftover that survived fails this as surely as a held file
  // that was removed. The workspace comes with its ".lock" file, which has to stay as long as it
  // does.
  EXPECT_EQ(
      names_in(staging),
      (std::vector<std::string>{live_note_tmp->path.filename().string(), ".hidden.tmp", "held.part",
                                held, held + ".lock", "old-file", "old-link", "other-young"}));
  EXPECT_EQ(names_in(root() / "blobs"), std::vector<std::string>{dead_tmp});
  EXPECT_FALSE(fs::exists(root() / dead_tmp));
  EXPECT_TRUE(fs::exists(live_tmp->path));
  // The links inside the removed workspace are gone; what they pointed to is not.
  EXPECT_TRUE(fs::exists(outside / "target.txt"));
  EXPECT_TRUE(fs::exists(outside / "linked-dir" / "inner.txt"));
}

// Calls the sweep directly with a time of its own, because an open reads the clock and could not
// be placed on the limit.
TEST_F(OpenStoreTest, TheSweepCountsExactlyTwentyFourHoursAsStale) {
  const fs::path staging = tmp_ / "staging";
  // The 500 nanoseconds are the reference for the two files below.
  const util::UtcTime now{1'700'000'000, 500};
  fs::create_directories(staging / "exactly");
  // Exactly 86,400 seconds before `now`, to the nanosecond: old enough to go.
  set_mtime(staging / "exactly", now, -86'400, 500);
  fs::create_directories(staging / "just-younger");
  // One nanosecond later than the other, so just under 24 hours old: it stays. Both need a file
  // system that stores nanoseconds.
  set_mtime(staging / "just-younger", now, -86'400, 501);
  sweep_staging(staging, now);
  EXPECT_EQ(names_in(staging), std::vector<std::string>{"just-younger"});
  sweep_staging(tmp_ / "missing", now);  // an unlistable staging folder is no error
}

TEST_F(OpenStoreTest, TheWriteLockHoldsAcrossOpensAsAcrossProcesses) {
  // Each open has a lock file description of its own, as another process would.
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  // try_acquire has three outcomes: an error, success without a guard (another holds the lock) and
  // success with one. The last means the lock was free; that guard is dropped on return, so asking
  // does not leave it taken.
  const auto held = [](std::shared_ptr<Storage>& s) {
    auto free = s->write_lock.try_acquire();
    EXPECT_TRUE(free) << free.error().text();
    return free && !*free;
  };
  {
    // The guard is the hold: the lock is free again at the end of this block, which lets the
    // second store take it in the next.
    auto guard = first->write_lock.acquire();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(held(second));
  }
  {
    auto guard = second->write_lock.acquire();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(held(first));
    // A waiting writer hears of the wait through its hook, and can give up.
    std::vector<std::chrono::milliseconds> waits;
    // The hook gets the time waited so far and returns true to give up. Here it does so at its
    // third call; a hook that kept returning false would wait on here, as the lock is held by this
    // same thread.
    first->write_lock.set_wait_hook([&](std::chrono::milliseconds waited) {
      waits.push_back(waited);
      return waits.size() == 3;
    });
    auto given_up = first->write_lock.acquire();
    ASSERT_FALSE(given_up);
    // Giving up has an error of its own, which callers can tell from a lock that failed.
    EXPECT_TRUE(is_write_lock_wait_cancelled(given_up.error()));
    ASSERT_EQ(waits.size(), 3u);
    // The first call comes before any waiting, so a writer can say at once that it is blocked.
    EXPECT_EQ(waits[0], std::chrono::milliseconds{0});
    EXPECT_GT(waits[2], waits[0]);
  }
  // The second store's guard is gone, and the wait that was given up left no hold behind.
  EXPECT_FALSE(held(first));
  EXPECT_TRUE(fs::exists(root() / "ferrylo.lock"));
}

TEST_F(OpenStoreTest, ContentReferencesNeverLeaveTheRoot) {
  auto s = open();
  ASSERT_TRUE(s);
  // The result is a full path under the root. The file need not exist: nothing has written this
  // one.
  EXPECT_EQ(content_path(*s, "blobs/ab.png"), root() / "blobs" / "ab.png");
  // "." and empty components drop out, so this spelling gives the same path as "notes/n.txt".
  EXPECT_EQ(content_path(*s, "./notes//n.txt"), root() / "notes" / "n.txt");
  // Besides absolute paths and those that climb out, this covers references to the root itself:
  // "", "." and "./" name no file in it. "blobs/.." would end at the root too and is refused.
  for (const char* bad : {"", "/etc/passwd", "../x", "blobs/../../x", "blobs/..", ".", "./"}) {
    EXPECT_FALSE(content_path(*s, bad)) << bad;
  }
  // The length is given because a string built from the bare literal would stop at the NUL and
  // lose the last two of its 9 bytes. A system call would stop there as well and open "blobs/a", a
  // different name from the one checked.
  EXPECT_FALSE(content_path(*s, std::string("blobs/a\0b", 9)));
}

}  // namespace
}  // namespace ferrylo::storage
