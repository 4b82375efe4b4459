// The relay's chunk file and blobs read across their chunks.
#include "relay/chunk_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrylo::test_relay {
namespace {

TEST(ChunkStore, ABlobReadsAcrossChunksOfAnySizeEmptyOnesIncluded) {
  auto file = ChunkFile::create();
  const std::vector<std::string> chunks{"abc", "", "defghij", "k", std::string(5000, 'z')};
  std::vector<RegionPtr> parts;
  std::string whole;
  for (const auto& c : chunks) {
    parts.push_back(file->store(c));
    ASSERT_TRUE(parts.back());
    whole += c;
  }
  const BlobBytes blob(parts);
  ASSERT_EQ(blob.size(), whole.size());
  EXPECT_EQ(blob.whole(), whole);
  struct Case {
    uint64_t offset;
    size_t length;
  };
  // Within one chunk, from the start of one, across the empty one, up to and past the end.
  for (const Case c : {Case{1, 1}, Case{3, 2}, Case{2, 4}, Case{9, 5}, Case{0, whole.size()},
                       Case{whole.size(), 0}}) {
    EXPECT_EQ(blob.slice(c.offset, c.length), whole.substr(c.offset, c.length))
        << c.offset << "+" << c.length;
  }
  std::string out(4, '?');
  EXPECT_FALSE(blob.read(whole.size() - 2, out.data(), 4)) << "past the end";
}

TEST(ChunkStore, AReleasedChunkLeavesTheOthersIntact) {
  auto file = ChunkFile::create();
  RegionPtr kept = file->store("kept bytes");
  {
    RegionPtr dropped = file->store(std::string(10000, 'd'));
    ASSERT_TRUE(dropped);
  }
  RegionPtr later = file->store("later");
  EXPECT_EQ(BlobBytes({kept, later}).whole(), "kept byteslater");
}

}  // namespace
}  // namespace ferrylo::test_relay
