// The download's partial file and the feed that puts chunks into it in order.
#include "relay/download_feed.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "unit/storage/store_fixture.h"
#include "util/sha256.h"

namespace ferrylo::relay {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t MiB = 1u << 20;

// Distinct bytes at every offset, so bytes out of place or doubled change the digest.
std::string pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251 + seed) & 0xFF);
  return bytes;
}

class DownloadFeedTest : public storage::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(platform::create_dir_all(tmp_ / "staging"));
    ASSERT_TRUE(file_.create(tmp_ / "staging", "item"));
  }

  // Feeds `bytes` to chunk `index` in pieces as a socket would hand them over.
  bool feed(ChunkFeed& feed, uint64_t index, std::string_view bytes, size_t piece = 64u << 10) {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      if (!feed.piece(index, bytes.substr(at, piece))) return false;
    }
    return true;
  }

  // The file as finished, checked against its own digest.
  std::string finished() {
    auto digest = file_.finish();
    EXPECT_TRUE(digest) << digest.error().text();
    const std::string bytes = storage::testing::read_text(file_.path());
    if (digest) {
      EXPECT_EQ(digest->size, bytes.size());
      EXPECT_EQ(digest->sha256, util::sha256_hex(bytes));
    }
    return bytes;
  }

  PartialFile file_;
};

TEST_F(DownloadFeedTest, AnAttemptThatBrokeOffIsTakenBackWhetherItStreamedOrWasHeld) {
  // Chunk 1 streams: more than one piece of it reaches the file before it breaks off. Chunk 2
  // runs ahead and is held when its attempt breaks off. Both then arrive whole.
  const std::string c0 = pattern(1000, 0), c1 = pattern(3 * MiB, 1), c2 = pattern(2 * MiB, 2);
  ChunkFeed f(file_, std::nullopt, "size");
  ASSERT_TRUE(feed(f, 0, c0));
  ASSERT_TRUE(f.complete(0));
  ASSERT_TRUE(feed(f, 1, std::string_view(c1).substr(0, 2 * MiB + 5)));
  ASSERT_TRUE(feed(f, 2, std::string_view(c2).substr(0, MiB + 7)));
  ASSERT_TRUE(f.discard(1));
  ASSERT_TRUE(f.discard(2));
  EXPECT_EQ(f.held_bytes(), 0u);
  ASSERT_TRUE(feed(f, 2, c2));
  ASSERT_TRUE(f.complete(2));
  ASSERT_TRUE(feed(f, 1, c1));
  ASSERT_TRUE(f.complete(1));
  EXPECT_EQ(f.next(), 3u);
  EXPECT_EQ(finished(), c0 + c1 + c2);
}

TEST_F(DownloadFeedTest, AStatedSizeCountsOnlyTheBytesOfTheAttemptsThatStay) {
  const std::string c0 = pattern(10, 0), c1 = pattern(10, 1);
  ChunkFeed f(file_, 20, "size mismatch");
  ASSERT_TRUE(feed(f, 0, c0));
  ASSERT_TRUE(f.complete(0));
  ASSERT_TRUE(feed(f, 1, c1.substr(0, 9)));
  ASSERT_TRUE(f.discard(1));
  ASSERT_TRUE(feed(f, 1, c1));
  ASSERT_TRUE(f.complete(1));
  EXPECT_EQ(finished(), c0 + c1);
}

TEST_F(DownloadFeedTest, HoldsNoMoreThanTheBoundAheadWhateverTheChunkSizes) {
  // A one-byte chunk 0, then chunks of 12 MiB: two of them held in full would be 24 MiB.
  const std::string c0 = "x", c1 = pattern(12 * MiB, 1), c2 = pattern(12 * MiB, 2),
                    c3 = pattern(12 * MiB, 3);
  ChunkFeed f(file_, std::nullopt, "size");
  ASSERT_TRUE(feed(f, 0, c0));
  ASSERT_TRUE(f.complete(0));
  // The three arrive side by side, as from three requests in flight.
  bool open[4] = {false, true, true, true};
  const std::string* chunks[4] = {nullptr, &c1, &c2, &c3};
  constexpr size_t piece = 256u << 10;
  for (size_t at = 0; at < 12 * MiB; at += piece) {
    for (uint64_t index = 1; index <= 3; ++index) {
      if (open[index]) open[index] = f.piece(index, chunks[index]->substr(at, piece));
      ASSERT_LE(f.held_bytes(), DOWNLOAD_AHEAD_BYTES);
    }
  }
  ASSERT_FALSE(f.error());
  EXPECT_TRUE(open[1]) << "the chunk whose turn it is streams through";
  EXPECT_TRUE(f.deferred(2) || f.deferred(3));
  EXPECT_EQ(f.largest_chunk(), 12 * MiB);
  ASSERT_TRUE(f.complete(1));
  // What was given up is fetched again, each at its turn.
  for (uint64_t index = 2; index <= 3; ++index) {
    if (open[index]) {
      ASSERT_TRUE(f.complete(index));
      continue;
    }
    ASSERT_TRUE(f.discard(index));
    EXPECT_FALSE(f.deferred(index));
    ASSERT_TRUE(feed(f, index, *chunks[index]));
    ASSERT_TRUE(f.complete(index));
  }
  EXPECT_EQ(f.next(), 4u);
  EXPECT_EQ(finished(), c0 + c1 + c2 + c3);
}

TEST_F(DownloadFeedTest, TheFileIsRemovedUnlessHandedOn) {
  const fs::path path = file_.path();
  {
    PartialFile other;
    ASSERT_TRUE(other.create(tmp_ / "staging", "item"));
    ChunkFeed f(other, std::nullopt, "size");
    ASSERT_TRUE(feed(f, 0, pattern(3 * MiB, 0)));
    EXPECT_TRUE(fs::exists(other.path()));
    EXPECT_NE(other.path(), path) << "every partial file has a name of its own";
  }
  EXPECT_EQ(names_in(tmp_ / "staging"), std::vector<std::string>{path.filename().string()});
}

}  // namespace
}  // namespace ferrylo::relay
