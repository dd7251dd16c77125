// The agent's file search tools: names by glob pattern, contents by regular
// expression. Both search the current code executor's workspace
// (require_executor), never leave it, and do not follow symbolic links to
// folders.
#pragma once

#include <memory>

#include "chat/tool.hpp"

namespace orvo_agent_harness::agent::meta_tools {

// The tool "glob": arguments {"pattern": text, "path": text (optional, a
// folder of the workspace)}; gives the matching file paths relative to the
// workspace, sorted, one a line ('*' matches across '/'), or
// "No files found".
std::shared_ptr<chat::BaseTool> create_glob_tool();

// The tool "grep": arguments {"pattern": regular expression, "path": text
// (optional)}; gives "<file>:<line number>:<line>" for each matching line
// (files in sorted order, at most 200 lines), or "No matches found". A bad
// pattern raises support::RegexError.
std::shared_ptr<chat::BaseTool> create_grep_tool();

}  // namespace orvo_agent_harness::agent::meta_tools
