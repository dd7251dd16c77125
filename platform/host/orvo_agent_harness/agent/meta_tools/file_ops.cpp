// The file-reading tool over the executor's workspace.
#include "orvo_agent_harness/agent/meta_tools/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "orvo_agent_harness/agent/meta_tools/workspace_paths.hpp"
#include "support/errors.hpp"

namespace orvo_agent_harness::agent::meta_tools {
namespace {

namespace executors = toolkits::code_execution::executors;

// Throws support::TypeError when args is not an object, lacks the key, or holds a non-text value
// there; an empty text passes.
std::string text_arg(const support::Value& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
    throw support::TypeError(std::string("missing text argument '") + key + "'");
  }
  return args[key].get<std::string>();
}

class FileReadTool : public chat::BaseTool {
 public:
  // The skills note is added only for a non-empty array and fixed into the description when the
  // tool is built.
  FileReadTool(const std::optional<support::Value>& skills, std::size_t max_bytes) : max_bytes_(max_bytes) {
    name = "file_read";
    description = "Read a text file of the workspace. Arguments: path (relative to the workspace).";
    if (skills && skills->is_array() && !skills->empty()) description += " Skills: " + support::py_str(*skills);
  }

  runtime::Task<support::Value> run(support::Value args) override {
    const std::string path = text_arg(args, "path");
    co_return support::Value(read(path));
  }

 private:
  std::string read(const std::string& path) const {
    // Non-blocking, so that a named pipe planted in the workspace cannot
    // hold the tool; such a file is refused below.
    executors::OpenedInWorkspace file;
    // current_workspace() is asked on every read, so each call uses whatever workspace is current
    // then.
    try {
      file = executors::open_in_workspace(current_workspace(), path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    } catch (const std::system_error& e) {
      // ENOTDIR counts as not found: "ten.txt/x" walks through a regular file. Any other failure
      // passes through unchanged.
      if (e.code().value() == ENOENT || e.code().value() == ENOTDIR) throw std::runtime_error("File not found: " + path);
      throw;
    }
    struct stat info {};
    if (::fstat(file.fd.get(), &info) != 0) throw std::system_error(errno, std::generic_category(), path);
    // A named pipe opened without blocking, a folder or a device all stop here, before any read.
    if (!S_ISREG(info.st_mode)) throw std::runtime_error("Not a file: " + path);
    const std::string too_large =
        "File too large: " + path + " (over the limit of " + std::to_string(max_bytes_) + " bytes)";
    // Checked before reading: a 10-byte file passes a limit of 10 and fails a limit of 9, since
    // only sizes above the limit are refused.
    if (static_cast<unsigned long long>(info.st_size) > max_bytes_) throw std::runtime_error(too_large);
    // The file may grow while it is read: reading stops once the text is
    // past the limit.
    std::string text;
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(file.fd.get(), buffer, sizeof buffer);
      if (got < 0) {
        // A read cut short by a signal is retried rather than reported.
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), path);
      }
      if (got == 0) break;
      text.append(buffer, static_cast<size_t>(got));
      // Repeats the size rule on the bytes actually read, with the same message.
      if (text.size() > max_bytes_) throw std::runtime_error(too_large);
    }
    return text;
  }

  std::size_t max_bytes_;
};

}  // namespace

std::shared_ptr<chat::BaseTool> create_file_read_tool(std::optional<support::Value> skills, std::size_t max_bytes) {
  return std::make_shared<FileReadTool>(skills, max_bytes);
}

}  // namespace orvo_agent_harness::agent::meta_tools
