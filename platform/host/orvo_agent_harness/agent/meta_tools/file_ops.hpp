// The agent's file-reading tool.
#pragma once

#include <memory>
#include <optional>

#include "chat/tool.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::meta_tools {

// The tool "file_read": arguments {"path": text}; gives the file's text. The
// path is taken in the current code executor's workspace (require_executor)
// and may not leave it (OutsideWorkspaceError). A missing file raises
// std::runtime_error("File not found: <path>"); a folder
// std::runtime_error("Not a file: <path>"). `skills`, when given, is a list
// of skill names that the tool's description offers for reading.
std::shared_ptr<chat::BaseTool> create_file_read_tool(std::optional<support::Value> skills = std::nullopt);

}  // namespace orvo_agent_harness::agent::meta_tools
