// Path rules of the host's pure path type, and file removal with the host's
// semantics, over POSIX calls and std::filesystem.
#include "support/fs.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace support {

namespace {

namespace stdfs = std::filesystem;

// A path split as the host splits it: a root ("", "/" or "//") and the
// parts without empty and "." ones.
struct Split {
  // Empty for a relative text; "//" only for exactly two leading slashes, so "///a" gets "/".
  std::string root;
  std::vector<std::string> parts;
};

// Splits on every '/', dropping empty and "." pieces: "//a/./b/" gives root "//" and parts a, b.
Split split_path(const std::string& text) {
  Split s;
  size_t pos = 0;
  if (!text.empty() && text[0] == '/') {
    const bool two = text.size() >= 2 && text[1] == '/' && (text.size() == 2 || text[2] != '/');
    s.root = two ? "//" : "/";
  }
  // An inclusive bound reads the piece after the last '/'; pos then passes the end and the loop
  // stops.
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(pos, end - pos);
    if (!part.empty() && part != ".") s.parts.push_back(std::move(part));
    pos = end + 1;
  }
  return s;
}

// Root, then the first count parts joined by '/'; no root and no parts becomes ".", as for the
// parent of "SKILL.md".
std::string join(const std::string& root, const std::vector<std::string>& parts, size_t count) {
  std::string out = root;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

void remove_tree(const stdfs::path& dir) {
  std::error_code ec;
  // An iterator error ends the walk quietly, and unlink and rmdir results go unchecked.
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // is_directory follows links, so the is_symlink test keeps a linked folder from being
    // descended; the link itself is unlinked.
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      remove_tree(it->path());
    } else {
      ::unlink(it->path().c_str());
    }
  }
  ::rmdir(dir.c_str());
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (stdfs::temp_directory_path() / std::string(prefix)).string() + "XXXXXX";
  // mkdtemp rewrites the XXXXXX in this buffer, so path_ is read from it afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw stdfs::filesystem_error("cannot create temporary directory", stdfs::path(pattern),
                                  std::error_code(errno, std::generic_category()));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (!path_.empty()) remove_tree_ignore_errors(path_);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // The self check keeps self-assignment from removing the folder it keeps.
  if (this != &other) {
    if (!path_.empty()) remove_tree_ignore_errors(path_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

stdfs::path path_normalize(const stdfs::path& p) {
  const Split s = split_path(p.string());
  return join(s.root, s.parts, s.parts.size());
}

stdfs::path path_parent(const stdfs::path& p) {
  const Split s = split_path(p.string());
  if (s.parts.empty()) return join(s.root, s.parts, 0);
  return join(s.root, s.parts, s.parts.size() - 1);
}

std::string path_name(const stdfs::path& p) {
  const Split s = split_path(p.string());
  return s.parts.empty() ? std::string() : s.parts.back();
}

void unlink_file(const stdfs::path& p) {
  // unlink refuses folders, and errno is read right after the failing call.
  if (::unlink(p.c_str()) != 0) {
    throw stdfs::filesystem_error("cannot unlink", p, std::error_code(errno, std::generic_category()));
  }
}

void remove_tree_ignore_errors(const stdfs::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder, a file or a missing path is left
  // alone.
  const auto status = stdfs::symlink_status(p, ec);
  if (ec || status.type() != stdfs::file_type::directory) return;
  remove_tree(p);
}

}  // namespace support
