/*
 * Exercises the path helpers against a table of texts, then TempDir's clean-up and move. It runs
 * unlink_file on a file, a link, a folder and a missing file. It checks remove_tree_ignore_errors
 * with links both at and below the removed path.
 */
#include "support/fs.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace support {
namespace {

namespace stdfs = std::filesystem;

TEST(PathHelpers, FollowTheHostsPurePathRules) {
  struct Row {
    const char* path;
    const char* normal;
    const char* parent;
    const char* name;
  };
  // Each row gives an input and its expected normal form, parent and name; ".." counts as an
  // ordinary part, so the parent of "a/../b" is "a/..".
  const std::vector<Row> rows{
      {"SKILL.md", "SKILL.md", ".", "SKILL.md"},  // a bare file's folder is "."
      {"a//b", "a/b", "a", "b"},
      {"./x", "x", ".", "x"},
      {"a/b/", "a/b", "a", "b"},
      {"a/./b/.", "a/b", "a", "b"},
      {"a/../b", "a/../b", "a/..", "b"},  // ".." is kept, not resolved
      {"", ".", ".", ""},
      {".", ".", ".", ""},
      {"/", "/", "/", ""},
      {"/a", "/a", "/", "a"},
      {"//a/b", "//a/b", "//a", "b"},  // exactly two leading slashes stay
      {"///a", "/a", "/", "a"},
  };
  for (const auto& row : rows) {
    // Streaming row.path names the failing input in the message.
    EXPECT_EQ(path_normalize(row.path).string(), row.normal) << row.path;
    EXPECT_EQ(path_parent(row.path).string(), row.parent) << row.path;
    EXPECT_EQ(path_name(row.path), row.name) << row.path;
  }
}

TEST(TempDir, RemovesItselfWithItsContents) {
  // Declared outside the block so the path can be checked after both TempDirs are destroyed.
  stdfs::path kept;
  {
    TempDir dir("fs_test");
    kept = dir.path();
    ASSERT_TRUE(stdfs::is_directory(kept));
    // rfind from position 0 is a prefix test on the generated folder name.
    EXPECT_EQ(kept.filename().string().rfind("fs_test", 0), 0u);
    stdfs::create_directories(kept / "sub" / "deeper");
    std::ofstream(kept / "sub" / "deeper" / "f.txt") << "x";
    TempDir moved = std::move(dir);
    EXPECT_TRUE(dir.path().empty());
    EXPECT_EQ(moved.path(), kept);
  }
  // Gone because moved's destructor removed it; dir, emptied by the move, removed nothing.
  EXPECT_FALSE(stdfs::exists(kept));
}

TEST(UnlinkFile, RemovesFilesAndLinksButFailsOnFolders) {
  TempDir dir;
  const auto file = dir.path() / "f.txt";
  const auto folder = dir.path() / "empty";
  const auto link = dir.path() / "link";
  std::ofstream(file) << "x";
  stdfs::create_directory(folder);
  stdfs::create_directory_symlink(folder, link);

  try {
    unlink_file(folder);
    FAIL() << "unlink of a folder must fail";
  } catch (const stdfs::filesystem_error& e) {
    // Comparing the error_code with an errc value checks the errno that unlink_file carried.
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
    EXPECT_EQ(e.path1(), folder);
  }
  EXPECT_TRUE(stdfs::is_directory(folder));

  unlink_file(link);
  // symlink_status checks the link itself; exists() through the link would test the folder.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(link)));
  EXPECT_TRUE(stdfs::is_directory(folder));  // the target stays

  unlink_file(file);
  EXPECT_FALSE(stdfs::exists(file));
  try {
    unlink_file(file);
    FAIL() << "unlink of a missing file must fail";
  } catch (const stdfs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

TEST(RemoveTreeIgnoreErrors, RemovesTheTreeButNeverFollowsLinks) {
  TempDir dir;
  const auto outside = dir.path() / "outside";
  const auto tree = dir.path() / "tree";
  stdfs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "x";
  stdfs::create_directories(tree / "a" / "b");
  std::ofstream(tree / "a" / "b" / "f.txt") << "x";
  stdfs::create_directory_symlink(outside, tree / "a" / "link");
  stdfs::create_directory_symlink(outside, dir.path() / "top_link");

  // top_link points at outside, so following it would delete keep.txt.
  remove_tree_ignore_errors(dir.path() / "top_link");  // a link itself: left alone, as the host
  EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(dir.path() / "top_link")));
  remove_tree_ignore_errors(outside / "keep.txt");  // a file: left alone
  remove_tree_ignore_errors(dir.path() / "missing");  // no error

  remove_tree_ignore_errors(tree);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tree)));
  // keep.txt surviving shows the link inside the tree was unlinked rather than followed.
  EXPECT_TRUE(stdfs::exists(outside / "keep.txt"));
}

}  // namespace
}  // namespace support
