// The agent's file-reading tool.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "chat/tool.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::meta_tools {

// The most bytes file_read gives by default (1 MiB).
inline constexpr std::size_t kDefaultFileReadMaxBytes = std::size_t{1} << 20;

// The tool "file_read": arguments {"path": text}; gives the file's text. The
// path is taken in the current code executor's workspace (require_executor)
// and may not leave it (OutsideWorkspaceError), also while the workspace
// changes under the tool: it is resolved and opened in one walk. A missing
// file raises std::runtime_error("File not found: <path>"); a folder or
// anything else that is not a regular file
// std::runtime_error("Not a file: <path>"); a file of more than `max_bytes`
// bytes std::runtime_error("File too large: <path> (over the limit of
// <max_bytes> bytes)"). `skills`, when given, is a list of skill names that
// the tool's description offers for reading.
std::shared_ptr<chat::BaseTool> create_file_read_tool(std::optional<support::Value> skills = std::nullopt,
                                                      std::size_t max_bytes = kDefaultFileReadMaxBytes);

}  // namespace orvo_agent_harness::agent::meta_tools
