// File helpers: create-all, atomic writes, tree removal and confined joins.
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "platform/os_error.h"

namespace ferrylo::platform {
namespace {

namespace fs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "ferrylo-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void touch(const fs::path& p, const std::string& text = "x") {
    std::ofstream(p, std::ios::binary) << text;
  }
  // Sorted because a directory iterator gives its entries in no particular order, while the tests
  // compare whole lists.
  static std::vector<std::string> names(const fs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(FsTest, CreateDirAllMakesPrivateFoldersAndTellsAlreadyExistsApart) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(create_dir_all(deep));
  // The parents made on the way must be as private as the last folder, so each level is checked.
  for (const auto& p : {dir_ / "a", dir_ / "a" / "b", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_TRUE(create_dir_all(deep)) << "an existing directory is success";
  // A link that leads to a directory counts as an existing directory.
  fs::create_directory_symlink(deep, dir_ / "link");
  EXPECT_TRUE(create_dir_all(dir_ / "link"));

  touch(dir_ / "file");
  // A file at the path itself gives EEXIST. A file anywhere above it gives ENOTDIR, however many
  // levels are still to be made below.
  EXPECT_EQ(create_dir_all(dir_ / "file"), std::unexpected(EEXIST));
  EXPECT_EQ(create_dir_all(dir_ / "file" / "below"), std::unexpected(ENOTDIR));
  EXPECT_EQ(create_dir_all(dir_ / "file" / "below" / "deeper"), std::unexpected(ENOTDIR));
}

TEST_F(FsTest, AtomicWritesLeaveTheWholeFileOrNothing) {
  const fs::path target = dir_ / "blob";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  ASSERT_TRUE(write_file_atomic(target, "second, longer"));
  EXPECT_EQ(*read_file(target), "second, longer");
  // The listing would show a temporary file left beside the target after either write.
  EXPECT_EQ(names(dir_), std::vector<std::string>{"blob"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file cannot be renamed over a directory, so this write fails although its folder is
  // writable. The listing afterwards shows that the failed attempt leaves nothing behind.
  fs::create_directory(dir_ / "occupied");
  touch(dir_ / "occupied" / "inside");
  EXPECT_FALSE(write_file_atomic(dir_ / "occupied", "bytes")) << "a folder cannot be replaced";
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"blob", "occupied"})) << "temporary removed";
  // The parent folder is not created on the way; its absence is reported as ENOENT.
  EXPECT_EQ(write_file_atomic(dir_ / "missing" / "blob", "x"),
            std::unexpected(OwnedFileError{.err = ENOENT, .locking = false}));
}

TEST_F(FsTest, PlainWritesAndExclusiveCreation) {
  ASSERT_TRUE(write_file(dir_ / "note", "long text"));
  // The second text is shorter on purpose: without truncation the file would read "shorttext".
  ASSERT_TRUE(write_file(dir_ / "note", "short"));
  EXPECT_EQ(*read_file(dir_ / "note"), "short");
  EXPECT_EQ(create_file_exclusive(dir_ / "note").error(), EEXIST);
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  // The link itself already occupies the name, even though its target does not exist. Following it
  // would create "nowhere", which the next check rules out.
  EXPECT_EQ(create_file_exclusive(dir_ / "dangling").error(), EEXIST);
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(read_file(dir_ / "absent").error(), ENOENT);
}

TEST_F(FsTest, RemoveTreeRemovesEverythingBelowButNoLinkTarget) {
  const fs::path keep = dir_ / "keep";
  fs::create_directories(keep / "sub");
  touch(keep / "sub" / "precious");
  const fs::path tree = dir_ / "tree";
  fs::create_directories(tree / "a" / "b" / "c");
  touch(tree / "a" / "b" / "c" / "f");
  touch(tree / "top");
  fs::create_directory_symlink(keep, tree / "a" / "dirlink");
  fs::create_symlink(keep / "sub" / "precious", tree / "filelink");
  // Unremovable contents (except for root) must not stop the removal of the rest.
  ::chmod((tree / "a" / "b").c_str(), 0500);

  remove_tree(tree);
  // Removing an entry needs write permission on the folder that holds it, so c stays in the
  // read-only b, though the siblings of that branch must go. Root is not held back by the mode.
  // The mode is restored so that c can be looked at and TearDown can delete the rest.
  if (::geteuid() == 0) {
    EXPECT_FALSE(fs::exists(tree));
  } else {
    ::chmod((tree / "a" / "b").c_str(), 0700);
    EXPECT_TRUE(fs::exists(tree / "a" / "b" / "c"));
  }
  EXPECT_TRUE(fs::exists(keep / "sub" / "precious"));
  EXPECT_FALSE(fs::exists(tree / "top"));
  EXPECT_FALSE(fs::exists(tree / "filelink"));
  remove_tree(dir_ / "no-such-thing");

  // Here the path handed over is itself a link: the link goes and the folder behind it stays
  // whole.
  fs::create_directory_symlink(keep, dir_ / "top-link");
  remove_tree(dir_ / "top-link");
  EXPECT_FALSE(fs::is_symlink(dir_ / "top-link"));
  EXPECT_TRUE(fs::exists(keep / "sub" / "precious"));
}

// A ".." component is refused even where the result would stay inside, as in a/../b, while a name
// that merely starts with two dots is kept. Single dots and doubled slashes drop out, and a
// reference with nothing left, such as "./.", is refused too.
TEST(JoinInside, RefusesReferencesThatLeaveTheBase) {
  const fs::path base = "/data/root";
  struct Case {
    const char* relative;
    std::optional<fs::path> joined;
  } cases[] = {
      {"blobs/ab.png", "/data/root/blobs/ab.png"},
      {"notes//./n.txt", "/data/root/notes/n.txt"},
      {"a/b/", "/data/root/a/b"},
      {"..hidden/x", "/data/root/..hidden/x"},
      {"", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"..", std::nullopt},
      {"a/../b", std::nullopt},
      {"a/..", std::nullopt},
      {"./.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(join_inside(base, c.relative), c.joined) << c.relative;
  // The length of 8 keeps the bytes after the NUL. Taken as a C string the reference would be just
  // "a", which is acceptable.
  EXPECT_EQ(join_inside(base, std::string("a\0/../..", 8)), std::nullopt);
}

TEST(OsError, TextsAndKindNames) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(io_error_kind_name(ENOENT), "NotFound");
  EXPECT_EQ(io_error_kind_name(EACCES), "PermissionDenied");
  EXPECT_EQ(io_error_kind_name(EEXIST), "AlreadyExists");
  EXPECT_EQ(io_error_kind_name(ENOTDIR), "NotADirectory");
  EXPECT_EQ(io_error_kind_name(ENOSPC), "StorageFull");
  // ECHILD shows the name given to a code without a kind of its own.
  EXPECT_EQ(io_error_kind_name(ECHILD), "Uncategorized");
  // The byte 0xFF cannot occur in UTF-8, so it is displayed as the replacement character U+FFFD.
  EXPECT_EQ(path_display(fs::path("/a/\xFF")), "/a/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace ferrylo::platform
