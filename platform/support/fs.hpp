// Files and paths with the host's rules where they differ from
// std::filesystem: pure path splitting as the host's path type does it, an
// unlink that refuses folders, a tree removal that ignores errors, and a
// temporary folder that removes itself.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace support {

// A fresh, private (0700) folder under the system's temporary folder
// (TMPDIR, else /tmp), named <prefix> + 6 random characters. The destructor
// removes it and everything in it, ignoring errors. Move-only; a moved-from
// TempDir owns nothing. Throws std::filesystem::filesystem_error when the
// folder cannot be created.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tmp");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's absolute path (empty when moved from).
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The host's normal form of a path, purely textual: repeated '/' collapse
// ("a//b" -> "a/b"), "." parts go ("./x" -> "x", "a/./b" -> "a/b"), a
// trailing '/' goes ("a/" -> "a"), ".." stays, an empty path is ".", and a
// leading "//" (exactly two) is kept as POSIX allows.
std::filesystem::path path_normalize(const std::filesystem::path& p);

// The folder part of the normalised path: "SKILL.md" -> ".", "a/b" -> "a",
// "/a" -> "/", and "." and "/" are their own parents.
std::filesystem::path path_parent(const std::filesystem::path& p);

// The last part of the normalised path: "a/b.md" -> "b.md", "a/b/" -> "b";
// "" for "." and "/".
std::string path_name(const std::filesystem::path& p);

// Removes a file or a symbolic link (never what it points to). Unlike
// std::filesystem::remove it fails on a folder, even an empty one. Throws
// std::filesystem::filesystem_error carrying the errno (EISDIR for a folder,
// ENOENT when missing) and the path.
void unlink_file(const std::filesystem::path& p);

// Removes the folder `p` and everything below it, going on past errors and
// reporting none, as the host's rmtree(ignore_errors=True): links inside are
// removed, never followed; when `p` itself is a symbolic link, a file or
// missing, nothing is removed.
void remove_tree_ignore_errors(const std::filesystem::path& p);

}  // namespace support
