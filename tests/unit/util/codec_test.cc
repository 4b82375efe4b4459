// Base64, SHA-256 and UUIDs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "util/base64.h"
#include "util/random.h"
#include "util/sha256.h"

namespace ferrylo::util {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  // The length is given because the leading zero byte would end a plain C string. Prefixes of 0 to
  // 10 bytes reach all three remainders of a three-byte group.
  const std::string bytes = std::string("\x00\xFF\x10 binary", 10);
  for (size_t n = 0; n <= bytes.size(); ++n) {
    const std::string part = bytes.substr(0, n);
    auto back = base64_decode(base64_encode(part));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, part) << n;
  }
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  EXPECT_EQ(base64_encoded_len(4), 8u);
}

TEST(Base64, DecodingIsStrict) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zm9vYg", "Invalid input length."},
      {"Zm9v Yg==", "Invalid symbol 32, offset 4."},
      {"Zm9vYg==\n", "Invalid symbol 10, offset 8."},
      {"Zm9=Yg==", "Invalid symbol 61, offset 3."},
      {"Zm9vY===", "Invalid symbol 61, offset 5."},
      {"Zm9vYh==", "Invalid last symbol 104, offset 5."},
      {"Zm9v-_==", "Invalid symbol 45, offset 4."},
  };
  // The symbol is the byte's decimal code and the offset counts from 0: the space in the second
  // case is 32 at 4. In "Zm9vYh==" the h stands for 33, binary 100001, and its low four bits,
  // which reach no output byte, must be zero.
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  EXPECT_EQ(*base64_decode(""), "");
}

TEST(Sha256, MatchesKnownDigestsAndStreamsFiles) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const auto path = std::filesystem::temp_directory_path() / ("ferrylo-sha-" + new_uuid_v4());
  const std::string big((1 << 16) + 1, 'x');  // one byte over the read buffer
  // The unnamed stream closes at the end of this statement, so the file is whole before it is
  // hashed.
  std::ofstream(path, std::ios::binary) << big;
  auto d = sha256_file(path);
  // Removed before the assertions, so that a failed one leaves no file behind; the last check also
  // needs the path gone.
  std::filesystem::remove(path);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size, big.size());
  EXPECT_EQ(d->sha256, sha256_hex(big));
  EXPECT_FALSE(sha256_file(path));
}

TEST(Uuid, IsVersionFourLowerCase) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set drops repeats, so 64 entries mean 64 different ids.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace ferrylo::util
