/*
 * Checks that ZipArchive refuses archive endings that claim too much and gives back exactly the
 * bytes each member records. Both tests build archive bytes with build_zip, sometimes altering
 * them by hand, and pass them to open_bytes, which puts them in a temporary file and opens it.
 * Members are then looked up with find, opened with open_member and read with read_all, and
 * failures are compared by their text.
 */
#include "storage/bundle_zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "bundle_test_support.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;
using testing::build_zip;
using testing::RawMember;
using testing::TempDir;

Result<ZipArchive> open_bytes(const TempDir& dir, const std::string& bytes) {
  const fs::path p = dir.write("a.zip", bytes);
  return ZipArchive::open_for_reading(util::UniqueFd(::open(p.c_str(), O_RDONLY)), bytes.size());
}

// Each refusal here must come from our own look at the file's end, before libzip reads it.
TEST(ZipArchive, RefusesEndsThatWouldMakeLibzipWorkWithoutBound) {
  TempDir dir;
  const std::string one = build_zip({{"a", "x"}});

  // Cuts off the plain end record, 4 signature bytes and 18 more, so that a zip64 record and its
  // locator can stand before it; it is put back last.
  std::string zip64 = one.substr(0, one.size() - 22);
  const auto at = zip64.size();
  using testing::put16, testing::put32, testing::put64;
  put32(zip64, 0x06064b50);
  // 44 is the length of what follows in this record: 4 bytes, then five fields of 8.
  put64(zip64, 44);
  put32(zip64, 45 | (45 << 16));
  put64(zip64, 0);
  put64(zip64, uint64_t{1} << 40);
  put64(zip64, uint64_t{1} << 40);
  put64(zip64, 0);
  put64(zip64, 0);
  put32(zip64, 0x07064b50);
  put32(zip64, 0);
  put64(zip64, at);
  put32(zip64, 1);
  zip64 += one.substr(one.size() - 22);
  auto z = open_bytes(dir, zip64);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().text(), "the archive claims more members than it can hold");

  std::string crowded;
  // Each piece is a whole 22-byte end record with every field zero, so all 17 look like real ends.
  for (int i = 0; i < 17; ++i) crowded += std::string("PK\5\6") + std::string(18, '\0');
  z = open_bytes(dir, build_zip({{"a", "x"}}, crowded));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().text(), "the archive ends in too many end-of-directory records");

  // A few stray end records, as stored data of an inner zip may hold, are fine.
  z = open_bytes(dir, build_zip({{"inner.zip", one + one}, {"b", "y"}}));
  // Three end records stand here, two in the stored member and the archive's own.
  ASSERT_TRUE(z) << z.error().text();
  EXPECT_EQ(z->member_count(), 2u);
}

TEST(ZipArchive, ReadsExactlyTheRecordedBytes) {
  TempDir dir;
  auto z = open_bytes(dir, build_zip({{"same", "first"},
                                      {"same", "second"},
                                      {"deflated", std::string(100000, 'd'), 8},
                                      {"crc", "data", 0, 0, 0xDEADBEEF},
                                      {"long", "0123456789", 8, 0, std::nullopt, 4},
                                      {"short", "0123", 0, 0, std::nullopt, 9}}));
  ASSERT_TRUE(z) << z.error().text();
  EXPECT_EQ(z->member_count(), 6u);
  // Lookup and opening fail with texts of their own, so a case below passes only when read_all
  // itself fails.
  const auto read = [&](std::string_view name) -> Result<std::string> {
    auto info = z->find(name);
    if (!info) return util::fail_message("not found");
    auto m = z->open_member(*info);
    if (!m) return util::fail_message("not opened");
    return m->read_all(name);
  };
  EXPECT_EQ(read("same"), "first") << "the first of two equal names";
  EXPECT_EQ(read("deflated"), std::string(100000, 'd'));
  EXPECT_FALSE(z->find("Same"));
  EXPECT_FALSE(z->find("sam"));
  struct Case {
    const char* name;
    const char* text;
  } failures[] = {
      {"crc", "Unable to read 'crc': CRC error"},
      {"long", "Unable to read 'long': its data runs past its recorded size"},
      // libzip notices a short stored member itself; either way it is an I/O error.
      {"short", "Unable to read 'short': "},
  };
  for (const auto& c : failures) {
    auto r = read(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Io) << c.name;
    EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
  }
}

}  // namespace
}  // namespace ferrylo::storage
