/*
 * Tables of inputs and expected results pin down three helpers: cleaning a path for use inside an
 * archive, giving a member a name that is not taken yet, and choosing a MIME type from a file
 * name. Cleaning and MIME lookup depend on the name alone. The naming helper also works on a set
 * of used names that its caller owns, and what it adds there decides the result of the next call.
 */
#include "storage/bundle_paths.h"

#include <gtest/gtest.h>

namespace ferrylo::storage {
namespace {

TEST(SanitizeBundlePath, CleansEveryPieceUntilStable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"notes/plan.md", "notes/plan.md"},
      {"..\\..\\notes\\plan.txt", "notes/plan.txt"},
      {"a/./b//c/", "a/b/c"},
      {"./", "item"},
      {"", "item"},
      {" / . / .. ", "item"},
      {"/etc/passwd", "etc/passwd"},
      {"files/../x", "files/x"},
      {"files/", "files"},
      {"C:\\work\\a.txt", "C_/work/a.txt"},
      {"a:b/c?d*e", "a_b/c_d_e"},
      {" notes . txt ", "notes . txt"},
      {". a", "a"},              // one pass leaves " a"
      {". . .x", "x"},           // and again
      {"\u00A0.\u3000b.", "b"},  // Unicode white space around dots
      {"...", "item"},
      {"-2", "-2"},
      {"files/bad\x01name\x7F.txt", "files/bad_name_.txt"},  // no archive name holds controls
      {"a\xC2\x9B"
       "b",
       "a_b"},  // C1 too
  };
  for (const auto& c : cases) {
    const std::string cleaned = sanitize_bundle_path(c.in);
    EXPECT_EQ(cleaned, c.out) << c.in;
    // Stripping one layer of dots and blanks can uncover another, so cleaning has to repeat until
    // nothing changes; a second call must then return its input as it is.
    EXPECT_EQ(sanitize_bundle_path(cleaned), cleaned) << "not a fixed point: " << c.in;
  }
}

TEST(UniqueBundleMemberName, KeepsTheLastExtension) {
  struct Case {
    const char* name;
    const char* second;
  } cases[] = {
      {"files/notes.txt", "files/notes-2.txt"},
      {"files/archive.tar.gz", "files/archive.tar-2.gz"},
      {"files/docs/readme.md", "files/docs/readme-2.md"},
      {"files/.env", "files/.env-2"},
      {"files/notes.", "files/notes.-2"},
      {"files/Makefile", "files/Makefile-2"},
      {"files/v1.2/x", "files/v1.2/x-2"},
      {"noslash.md", "noslash-2.md"},
  };
  for (const auto& c : cases) {
    // With a fresh set per row the first call returns the name untouched and the second has to
    // number it. The number goes before the last dot of the final segment, unless that dot opens
    // or ends the segment, as in .env and notes.
    std::set<std::string> used;
    EXPECT_EQ(unique_bundle_member_name(c.name, used), c.name);
    EXPECT_EQ(unique_bundle_member_name(c.name, used), c.second) << c.name;
  }
  // A suffixed name taken earlier is skipped.
  std::set<std::string> used{"files/a.txt", "files/a-2.txt"};
  EXPECT_EQ(unique_bundle_member_name("files/a.txt", used), "files/a-3.txt");
  EXPECT_EQ(unique_bundle_member_name("files/a.txt", used), "files/a-4.txt");
  // The two names given at the start plus -3 and -4: each returned name was inserted.
  EXPECT_EQ(used.size(), 4u);
}

TEST(BundleMimeType, ByExtension) {
  struct Case {
    const char* name;
    // No value means no usable extension, including one that is not UTF-8; an unknown or empty
    // extension gives application/octet-stream instead.
    std::optional<std::string> mime;
  } cases[] = {
      {"PHOTO.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"Canvas.tsx", "text/plain"},
      {"README.md", "text/markdown"},
      {"x.yml", "text/plain"},
      {"s.svg", "image/svg+xml"},
      {"chat.FerryloBundle", "application/vnd.ferrylo.conversation-bundle+zip"},
      {"a.tar.gz", "application/octet-stream"},
      {"notes.", "application/octet-stream"},
      {"Makefile", std::nullopt},
      {".env", std::nullopt},
      {"..", std::nullopt},
      {"..x", "application/octet-stream"},
      {"bad.\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle_mime_type_for_file_name(c.name), c.mime) << c.name;
}

}  // namespace
}  // namespace ferrylo::storage
