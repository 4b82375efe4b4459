// Copying files in bounded pieces, and the copy that hashes as it writes.
#include "storage/file_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "util/fd.h"
#include "util/sha256.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;

// Works in a temporary folder named after the process id, so test runs at the same time do not
// share files.
class FileCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ferrylo-file-copy-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  util::UniqueFd open_with(const std::string& name, const std::string& bytes) {
    write_file(dir_ / name, bytes);
    return util::UniqueFd(::open((dir_ / name).c_str(), O_RDONLY | O_CLOEXEC));
  }
  // Returns void because the ASSERT macros need it; a failure here is recorded but does not stop
  // open_with.
  static void write_file(const fs::path& path, const std::string& bytes) {
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(platform::write_all(fd.get(), bytes));
  }
  util::UniqueFd create(const std::string& name) {
    return util::UniqueFd(
        ::open((dir_ / name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  }
  std::string read(const std::string& name) {
    auto bytes = platform::read_file(dir_ / name);
    return bytes ? *bytes : std::string("<unreadable>");
  }

  fs::path dir_;
};

// Sizes on both sides of where hashing moves to a thread of its own, around the 1 MiB blocks
// and their ring of four, and limits that cut the copy.
TEST_F(FileCopyTest, TheHashingCopyWritesAndHashesExactlyTheBytesItCopies) {
  struct Case {
    const char* name;
    size_t size;
    std::optional<uint64_t> limit;
  };
  // 5 MiB + 7 needs six blocks, so the ring of four is used again; a limit of 2 MiB + 5 ends five
  // bytes into the third block.
  const Case cases[] = {
      {"empty", 0, std::nullopt},
      {"one byte", 1, std::nullopt},
      {"one block", 1u << 20, std::nullopt},
      {"past the ring of blocks", (5u << 20) + 7, std::nullopt},
      {"cut by the limit", (3u << 20) + 1, (2u << 20) + 5},
      {"large, cut by the limit", (6u << 20) + 3, (4u << 20) + 1},
      {"limit above the size", 1000, 5000},
  };
  for (const Case& c : cases) {
    std::string bytes(c.size, '\0');
    // i * 131 alone repeats every 256 bytes, so all blocks would be equal. i / 977 shifts the
    // pattern by 1073 or 1074 from one 1 MiB block to the next, so a block lost, repeated or out
    // of order changes the result.
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    util::UniqueFd in = open_with("in", bytes);
    util::UniqueFd out = create(std::string("out-") + c.name);
    ASSERT_TRUE(in && out) << c.name;

    auto digest = copy_and_hash_file(in.get(), out.get(), c.limit);
    ASSERT_TRUE(digest) << c.name;
    // substr stops at the end of the data, so a limit of 5000 on 1000 bytes expects all 1000.
    const std::string expected = bytes.substr(0, c.limit.value_or(bytes.size()));
    EXPECT_EQ(digest->size, expected.size()) << c.name;
    EXPECT_EQ(digest->sha256, util::sha256_hex(expected)) << c.name;
    EXPECT_EQ(read(std::string("out-") + c.name), expected) << c.name;
  }
}

TEST_F(FileCopyTest, AHashingCopyThatCannotWriteFailsWithTheSystemError) {
  util::UniqueFd in = open_with("in", std::string(3u << 20, 'x'));
  // Read-only: every write fails.
  util::UniqueFd out(::open((dir_ / "in").c_str(), O_RDONLY | O_CLOEXEC));
  auto digest = copy_and_hash_file(in.get(), out.get());
  ASSERT_FALSE(digest);
  // The error is the errno value itself, EBADF for a write to a descriptor opened only for
  // reading.
  EXPECT_EQ(digest.error(), EBADF);
}

}  // namespace
}  // namespace ferrylo::storage
