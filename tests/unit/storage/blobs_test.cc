// The content-addressed blob store.
#include "storage/blobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store_fixture.h"
#include "util/sha256.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

constexpr const char* EMPTY_DIGEST =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Opens a store for each test, with a staging folder that files are moved out of and a blobs
// folder that they are moved into.
class BlobStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    s_ = open();
    ASSERT_TRUE(s_);
  }
  // Returns the full path, so that a test can check later whether the file was moved away or left
  // in place.
  fs::path stage(const std::string& name, const std::string& bytes) {
    const fs::path p = s_->staging_dir / name;
    write_text(p, bytes);
    return p;
  }
  std::shared_ptr<Storage> s_;
};

TEST_F(BlobStoreTest, AnEmptyFileBecomesAnEmptyBlobNamedByTheEmptyDigest) {
  const fs::path staged = stage("empty.txt", "");
  auto blob = store_blob(s_->blobs_dir, staged, std::nullopt);
  ASSERT_TRUE(blob) << blob.error().text();
  EXPECT_EQ(blob->sha256, EMPTY_DIGEST);
  EXPECT_EQ(blob->size, 0u);
  // The path is relative to the store's root, not to the blobs folder, and has to be joined to
  // root to reach the file.
  EXPECT_EQ(blob->path, fs::path("blobs") / (std::string(EMPTY_DIGEST) + ".txt"));
  EXPECT_EQ(blob_content_ref(*blob), "blobs/" + std::string(EMPTY_DIGEST) + ".txt");
  EXPECT_FALSE(fs::exists(staged)) << "the staged copy is moved";
  EXPECT_EQ(fs::file_size(s_->root / blob->path), 0u);
}

TEST_F(BlobStoreTest, AFileOneByteOverTheReadBufferHashesWhole) {
  // The extra byte needs a second read, so stopping after one full buffer would spoil both digest
  // and size. The pattern repeats every 251 bytes, out of step with the buffer, so a block read
  // twice or misplaced changes the digest.
  std::string bytes(256 * 1024 + 1, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  auto blob = store_blob(s_->blobs_dir, stage("big.bin", bytes), std::nullopt);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->sha256, util::sha256_hex(bytes));
  EXPECT_EQ(blob->size, bytes.size());
  EXPECT_EQ(read_text(s_->root / blob->path), bytes);
}

TEST_F(BlobStoreTest, TheExtensionComesFromTheHintElseTheStagedName) {
  // The extension keeps its case, and a leading or trailing dot gives none. An empty hint counts
  // as no hint, so photo.jpg stays jpg. An unusable hint does not fall back to the staged name:
  // ctl.png with a control character in its hint gets no extension at all.
  struct Case {
    const char* staged_name;
    std::optional<std::string> hint;
    std::optional<std::string> extension;
  } cases[] = {
      {"Report.PDF", std::nullopt, "PDF"},
      {"archive.tar.gz", std::nullopt, "gz"},
      {"README", std::nullopt, std::nullopt},
      {".profile", std::nullopt, std::nullopt},
      {"notes.", std::nullopt, std::nullopt},
      {"photo.jpg", "", "jpg"},
      {"bundle.zip", "ferrylobundle", "ferrylobundle"},
      {"a.b\\c", std::nullopt, std::nullopt},
      {"plain", "../../x", std::nullopt},
      {"ctl.png", std::string("p\x01g"), std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every row needs its own bytes: several rows end up without an extension, and with equal
    // bytes they would share one blob and the final count would be short.
    const std::string bytes = "content " + std::to_string(n++);
    auto blob = store_blob(s_->blobs_dir, stage(c.staged_name, bytes), c.hint);
    ASSERT_TRUE(blob) << c.staged_name << ": " << blob.error().text();
    const std::string digest = util::sha256_hex(bytes);
    EXPECT_EQ(blob->path.filename().string(), blob_file_name(digest, c.extension)) << c.staged_name;
    // Looks for the file directly inside the blobs folder, so a hint such as ../../x has not
    // steered it elsewhere.
    EXPECT_TRUE(fs::is_regular_file(s_->blobs_dir / blob->path.filename())) << c.staged_name;
  }
  EXPECT_EQ(names_in(s_->blobs_dir).size(), std::size(cases)) << "flat: nothing outside blobs";
}

TEST_F(BlobStoreTest, StoringTheSameBytesAgainKeepsOneBlobPerExtension) {
  auto first = store_blob(s_->blobs_dir, stage("a.jpg", "same"), std::nullopt);
  const fs::path again = stage("b.jpg", "same");
  auto second = store_blob(s_->blobs_dir, again, std::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->placed);
  EXPECT_FALSE(second->placed) << "the blob was there: a failed row must not take it away";
  // placed is the one field meant to differ, so it is evened out before the remaining fields are
  // compared.
  second->placed = true;
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(fs::exists(again)) << "the redundant copy is its owner's to remove, after the lock";
  auto upper = store_blob(s_->blobs_dir, stage("c.JPG", "same"), std::nullopt);
  ASSERT_TRUE(upper);
  // The digest is the same, but JPG and jpg are different extensions, so a second file appears
  // beside the first.
  EXPECT_NE(upper->path, first->path);
  EXPECT_EQ(names_in(s_->blobs_dir).size(), 2u);
  // What remains is b.jpg, the redundant copy; a.jpg and c.JPG were moved into blobs.
  EXPECT_EQ(names_in(s_->staging_dir).size(), 1u);
}

TEST_F(BlobStoreTest, ADigestTakenWhileWritingTheStagedFileIsUsedWithoutReadingItAgain) {
  const fs::path staged = stage("report.pdf", "%PDF");
  // Supplying the digest and size must change nothing in the outcome: the same name, size and
  // bytes as if store_blob had hashed the file, and the staged copy is still moved.
  const util::FileDigest written{util::sha256_hex("%PDF"), 4};
  auto blob = store_blob(s_->blobs_dir, staged, std::nullopt, written);
  ASSERT_TRUE(blob) << blob.error().text();
  EXPECT_EQ(blob->sha256, written.sha256);
  EXPECT_EQ(blob->size, 4u);
  EXPECT_EQ(blob->path, fs::path("blobs") / (written.sha256 + ".pdf"));
  EXPECT_EQ(read_text(s_->root / blob->path), "%PDF");
  EXPECT_FALSE(fs::exists(staged));
}

// Staging skips the flush of a copy whose blob is stored: the blob it looks for must be the one
// that storing the copy makes, whatever its name.
TEST_F(BlobStoreTest, ABlobIsFoundStoredUnderTheNameStoringTheCopyGivesIt) {
  for (const char* name : {"a.jpg", "Report.PDF", "README", "notes.", ".profile", "x.tar.gz"}) {
    // The name is part of the bytes because README, notes. and .profile all give no extension:
    // with equal bytes, the blob of one would be found for the next.
    const std::string bytes = std::string("bytes of ") + name;
    const std::string digest = util::sha256_hex(bytes);
    EXPECT_FALSE(blob_stored(s_->blobs_dir, stage(name, bytes), digest)) << name;
    ASSERT_TRUE(store_blob(s_->blobs_dir, s_->staging_dir / name, std::nullopt)) << name;
    // store_blob moved the staged file away, so it is staged again before the second lookup.
    EXPECT_TRUE(blob_stored(s_->blobs_dir, stage(name, bytes), digest)) << name;
    // The same staged name with another digest must not match, so the lookup does not go by
    // extension alone.
    EXPECT_FALSE(blob_stored(s_->blobs_dir, s_->staging_dir / name, util::sha256_hex("other")))
        << name;
  }
}

TEST_F(BlobStoreTest, ABlobThatIsItsOwnSourceStaysPut) {
  const std::string digest = util::sha256_hex("self");
  // This is the very name that storing the file would give it, so source and destination are one
  // path. Treating the blob as a redundant copy of itself and removing it would lose the only
  // copy.
  const fs::path target = s_->blobs_dir / (digest + ".txt");
  write_text(target, "self");
  auto blob = store_blob(s_->blobs_dir, target, std::nullopt);
  ASSERT_TRUE(blob) << blob.error().text();
  EXPECT_EQ(blob->path, fs::path("blobs") / (digest + ".txt"));
  EXPECT_EQ(read_text(target), "self");
}

TEST_F(BlobStoreTest, AMissingSourceFailsWithTheSystemText) {
  auto blob = store_blob(s_->blobs_dir, s_->staging_dir / "gone.bin", std::nullopt);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().kind(), StorageError::Kind::Io);
  EXPECT_EQ(blob.error().text(), "No such file or directory");
  // A failed store leaves no partial or empty blob behind.
  EXPECT_TRUE(names_in(s_->blobs_dir).empty());
}

TEST_F(BlobStoreTest, AFailedMoveLeavesTheStagedFile) {
  const fs::path staged = stage("x.bin", "bytes");
  // The staged file exists but the target folder does not. The error must not cost the caller the
  // bytes, which at this point exist only in staging.
  auto blob = store_blob(s_->root / "no-such-folder", staged, std::nullopt);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().kind(), StorageError::Kind::Io);
  EXPECT_TRUE(fs::exists(staged));
}

TEST(PeerNameExtension, OnlyShortPlainExtensionsAreKept) {
  // At most 16 characters are kept; with 17 the extension is dropped, not shortened. Letters,
  // digits, plus, underscore and hyphen pass, while spaces, control characters and non-ASCII bytes
  // do not. Both slash and backslash separate folders on any platform, so the dot in dir.v2\photo
  // belongs to a folder and gives no extension.
  struct Case {
    const char* name;
    std::optional<std::string> extension;
  } cases[] = {
      {"photo", std::nullopt},
      {"photo.JPG", "JPG"},
      {"a.tar.gz", "gz"},
      {".profile", std::nullopt},
      {"trailing.", std::nullopt},
      {"notes.c++", "c++"},
      {"x.my_ext-2", "my_ext-2"},
      {"x.abcdefghijklmnop", "abcdefghijklmnop"},
      {"x.abcdefghijklmnopq", std::nullopt},
      {"C:\\Users\\me\\shot.png", "png"},
      {"dir.v2\\photo", std::nullopt},
      {"dir.v2/photo", std::nullopt},
      {"x.a b", std::nullopt},
      {"x.\xC3\xA9t\xC3\xA9", std::nullopt},
      {"x.p\x01g", std::nullopt},
      {"..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_name_extension(c.name), c.extension) << c.name;
  // The explicit length of 5 carries the NUL into the string; built from a plain literal it would
  // end at x.p and give the extension p.
  EXPECT_EQ(peer_name_extension(std::string("x.p\0g", 5)), std::nullopt);
}

}  // namespace
}  // namespace ferrylo::storage
