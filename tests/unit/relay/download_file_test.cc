// The download's partial file: chunks written in place as they arrive, hashed behind them.
#include "relay/download_file.h"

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

class DownloadFileTest : public storage::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(platform::create_dir_all(tmp_ / "staging"));
  }

  std::unique_ptr<DownloadFile> make(std::optional<uint64_t> size_limit = std::nullopt,
                                     bool may_start_over = false) {
    auto file = std::make_unique<DownloadFile>(size_limit, "size mismatch", may_start_over);
    EXPECT_TRUE(file->create(tmp_ / "staging", "item"));
    return file;
  }

  // Hands `bytes` to chunk `index` in pieces as the client would, until one is not taken.
  static SinkAnswer feed(DownloadFile& file, uint64_t index, std::string_view bytes,
                         size_t piece = 16u << 10) {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      const SinkAnswer answer = file.take(index, bytes.substr(at, piece));
      if (answer != SinkAnswer::Took) return answer;
    }
    return SinkAnswer::Took;
  }

  // The file as finished, checked against its own digest.
  static std::string finished(DownloadFile& file) {
    auto digest = file.finish();
    EXPECT_TRUE(digest) << digest.error().text();
    const std::string bytes = storage::testing::read_text(file.path());
    if (digest) {
      EXPECT_EQ(digest->size, bytes.size());
      EXPECT_EQ(digest->sha256, util::sha256_hex(bytes));
    }
    return bytes;
  }
};

TEST_F(DownloadFileTest, ChunksGoInPlaceOnceTheLengthsBeforeThemAreKnown) {
  // Chunk 2 arrives first; its place waits for chunk 1's length, which its answer announces.
  // Chunk 3 announces none, so chunk 4 waits until chunk 3 is whole; its pieces straddle the
  // blocks it is written in. Past one hash window, so the file is hashed by the thread as it
  // grows.
  const std::string c[5] = {pattern(100, 0), pattern(5 * MiB, 1), pattern(4 * MiB, 2),
                            pattern(3 * MiB + 1, 3), pattern(7, 4)};
  auto file = make();
  ASSERT_TRUE(file->begin(0, std::nullopt));
  ASSERT_EQ(feed(*file, 0, c[0]), SinkAnswer::Took);
  ASSERT_TRUE(file->complete(0));

  ASSERT_TRUE(file->begin(2, c[2].size()));
  EXPECT_FALSE(file->placed(2));
  EXPECT_EQ(feed(*file, 2, c[2]), SinkAnswer::Pause);
  ASSERT_TRUE(file->begin(1, c[1].size()));
  EXPECT_TRUE(file->placed(2));
  ASSERT_EQ(feed(*file, 2, c[2]), SinkAnswer::Took);
  ASSERT_TRUE(file->begin(3, std::nullopt));
  ASSERT_TRUE(file->begin(4, c[4].size()));
  ASSERT_EQ(feed(*file, 3, c[3], 10'007), SinkAnswer::Took);
  EXPECT_EQ(feed(*file, 4, c[4]), SinkAnswer::Pause);
  ASSERT_TRUE(file->complete(2));
  ASSERT_TRUE(file->complete(3));
  EXPECT_EQ(file->next(), 1u) << "chunk 1 is not whole yet";
  ASSERT_EQ(feed(*file, 4, c[4]), SinkAnswer::Took);
  ASSERT_TRUE(file->complete(4));
  ASSERT_EQ(feed(*file, 1, c[1]), SinkAnswer::Took);
  ASSERT_EQ(*file->complete(1), c[1].size());
  EXPECT_EQ(file->next(), 5u);
  EXPECT_EQ(finished(*file), c[0] + c[1] + c[2] + c[3] + c[4]);
}

TEST_F(DownloadFileTest, AnAttemptThatBrokeOffIsWrittenOverByTheNext) {
  // With and without an announced length; a longer broken attempt of the last chunk leaves
  // nothing behind the end.
  for (const bool announced : {true, false}) {
    const std::string c0 = pattern(10, 0), c1 = pattern(3 * MiB, 1);
    auto file = make();
    ASSERT_TRUE(file->begin(0, std::nullopt));
    ASSERT_EQ(feed(*file, 0, c0), SinkAnswer::Took);
    ASSERT_TRUE(file->complete(0));
    const auto length = announced ? std::optional<uint64_t>(c1.size()) : std::nullopt;
    ASSERT_TRUE(file->begin(1, length));
    ASSERT_EQ(feed(*file, 1, pattern(2 * MiB + 5, 9)), SinkAnswer::Took);
    ASSERT_TRUE(file->begin(1, length));
    ASSERT_EQ(feed(*file, 1, c1), SinkAnswer::Took);
    ASSERT_TRUE(file->complete(1));
    EXPECT_EQ(finished(*file), c0 + c1) << announced;
  }
  const std::string c0 = pattern(4 * MiB, 0);
  auto file = make();
  ASSERT_TRUE(file->begin(0, std::nullopt));
  ASSERT_EQ(feed(*file, 0, pattern(5 * MiB, 1)), SinkAnswer::Took);
  ASSERT_TRUE(file->begin(0, std::nullopt));
  ASSERT_EQ(feed(*file, 0, c0), SinkAnswer::Took);
  ASSERT_TRUE(file->complete(0));
  EXPECT_EQ(finished(*file), c0);
}

TEST_F(DownloadFileTest, ARelayThatBreaksItsOwnChunksFailsTheDownload) {
  struct Case {
    const char* name;
    std::optional<uint64_t> size_limit;
    std::function<bool(DownloadFile&)> arrange;  // false: refused on the way
    std::string error;
  } cases[] = {
      {"an announced length past the stated size", 20,
       [](DownloadFile& f) { return f.begin(0, 21); }, "size mismatch"},
      {"bytes past the stated size", 20,
       [](DownloadFile& f) {
         return f.begin(0, std::nullopt) && feed(f, 0, pattern(21, 0), 4) == SinkAnswer::Took;
       },
       "size mismatch"},
      {"a later chunk past the stated size", 20,
       [](DownloadFile& f) {
         return f.begin(0, 10) && feed(f, 0, pattern(10, 0)) == SinkAnswer::Took &&
                f.complete(0).has_value() && f.begin(1, 11);
       },
       "size mismatch"},
      {"another length on the next attempt, a chunk placed by the first", std::nullopt,
       [](DownloadFile& f) {
         return f.begin(0, 10) && f.begin(1, 5) && feed(f, 1, pattern(5, 1)) == SinkAnswer::Took &&
                f.begin(0, 11);
       },
       "invalid binary relay response"},
      {"more bytes than announced", std::nullopt,
       [](DownloadFile& f) {
         return f.begin(0, 10) && feed(f, 0, pattern(11, 0), 11) == SinkAnswer::Took;
       },
       "invalid binary relay response"},
  };
  for (const Case& c : cases) {
    auto file = make(c.size_limit);
    EXPECT_FALSE(c.arrange(*file)) << c.name;
    ASSERT_TRUE(file->error()) << c.name;
    EXPECT_EQ(file->error()->text(), c.error) << c.name;
    EXPECT_EQ(file->take(0, "x"), SinkAnswer::Stop) << c.name << ": refused from then on";
    EXPECT_FALSE(file->finish()) << c.name;
  }
  // Fewer bytes than announced, when the transfer says it is whole.
  auto file = make();
  ASSERT_TRUE(file->begin(0, 10));
  ASSERT_EQ(feed(*file, 0, pattern(9, 0)), SinkAnswer::Took);
  auto whole = file->complete(0);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().text(), "invalid binary relay response");
}

// What an attempt that broke off announced holds nothing: the next attempt's answer alone says
// how long the chunk is. Chunks already placed by the broken attempt's length cannot stay where
// it put them; a file that may start over says so, whatever then fails to fit.
TEST_F(DownloadFileTest, AnAttemptThatBrokeOffLeavesNoLengthBehind) {
  for (const uint64_t broken : {5u, 5000u}) {
    const std::string c0 = pattern(100, 0), c1 = pattern(300, 1), c2 = pattern(7, 2);
    auto file = make();
    ASSERT_TRUE(file->begin(0, broken));
    ASSERT_EQ(feed(*file, 0, pattern(3, 9)), SinkAnswer::Took);
    ASSERT_TRUE(file->begin(0, c0.size())) << broken;
    ASSERT_EQ(feed(*file, 0, c0), SinkAnswer::Took);
    ASSERT_TRUE(file->complete(0));
    ASSERT_TRUE(file->begin(2, std::nullopt));
    ASSERT_TRUE(file->begin(1, broken)) << broken;
    ASSERT_TRUE(file->begin(1, std::nullopt)) << "nothing was placed by chunk 1's length";
    ASSERT_EQ(feed(*file, 1, c1), SinkAnswer::Took);
    ASSERT_TRUE(file->complete(1));
    ASSERT_EQ(feed(*file, 2, c2), SinkAnswer::Took);
    ASSERT_TRUE(file->complete(2));
    EXPECT_EQ(finished(*file), c0 + c1 + c2) << broken;
  }

  struct Case {
    const char* name;
    std::function<bool(DownloadFile&)>
        arrange;  // chunk 1 holds bytes placed by chunk 0's first length
  } cases[] = {
      {"another length", [](DownloadFile& f) { return f.begin(0, 11); }},
      {"no length, then fewer bytes",
       [](DownloadFile& f) {
         return f.begin(0, std::nullopt) && feed(f, 0, pattern(9, 0)) == SinkAnswer::Took &&
                f.complete(0).has_value();
       }},
      {"no length, then more bytes",
       [](DownloadFile& f) {
         return f.begin(0, std::nullopt) && feed(f, 0, pattern(11, 0)) == SinkAnswer::Took;
       }},
  };
  for (const Case& c : cases) {
    auto file = make(100, true);
    ASSERT_TRUE(file->begin(0, 10)) << c.name;
    ASSERT_TRUE(file->begin(1, std::nullopt)) << c.name;
    ASSERT_TRUE(file->placed(1)) << c.name;
    ASSERT_EQ(feed(*file, 1, pattern(4, 1)), SinkAnswer::Took) << c.name;
    EXPECT_FALSE(c.arrange(*file)) << c.name;
    ASSERT_TRUE(file->error()) << c.name;
    EXPECT_EQ(file->error()->text(), DownloadFile::PLACED_ON_TRUST) << c.name;
  }

  // A chunk placed past the stated size by a length that is too long waits for its place to be
  // sure; the length that its answer then brings puts it in place.
  const std::string c0 = pattern(10, 0), c1 = pattern(30, 1);
  auto file = make(c0.size() + c1.size());
  ASSERT_TRUE(file->begin(0, 35));
  ASSERT_TRUE(file->begin(1, c1.size()));
  EXPECT_FALSE(file->placed(1));
  EXPECT_EQ(feed(*file, 1, c1), SinkAnswer::Pause);
  ASSERT_TRUE(file->begin(0, c0.size())) << "chunk 1 has no place yet";
  EXPECT_TRUE(file->placed(1));
  ASSERT_EQ(feed(*file, 0, c0), SinkAnswer::Took);
  ASSERT_TRUE(file->complete(0));
  ASSERT_EQ(feed(*file, 1, c1), SinkAnswer::Took);
  ASSERT_TRUE(file->complete(1));
  EXPECT_EQ(finished(*file), c0 + c1);
}

TEST_F(DownloadFileTest, TheFileIsRemovedUnlessHandedOn) {
  fs::path kept;
  {
    auto handed = make();
    kept = handed->path();
    handed->handed_on();
  }
  {
    auto dropped = make();
    ASSERT_TRUE(dropped->begin(0, std::nullopt));
    ASSERT_EQ(feed(*dropped, 0, pattern(20 * MiB, 0), 1 * MiB), SinkAnswer::Took);
    ASSERT_TRUE(dropped->complete(0));  // its hashing thread is under way
    EXPECT_TRUE(fs::exists(dropped->path()));
    EXPECT_NE(dropped->path(), kept) << "every partial file has a name of its own";
  }
  EXPECT_EQ(names_in(tmp_ / "staging"), std::vector<std::string>{kept.filename().string()});
}

}  // namespace
}  // namespace ferrylo::relay
