// Host stand-in of the package toolkits: the web tools and the web-search
// configuration. This machine has no web access of its own: web search goes
// through the backend that the host puts into its configuration, and page
// fetching is refused with a clear error.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "chat/tool.hpp"
#include "runtime/task.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::toolkits {

// The web-search toolkit's configuration.
struct SearchServiceConfig {
  // The search provider's name, shown in the tool's description.
  std::string provider = "default";
  // Results per query.
  int max_results = 5;
  // Runs one query and gives the results (any JSON value). Empty: the tool
  // raises std::runtime_error("No web search backend is configured").
  std::function<runtime::Task<support::Value>(std::string query, int max_results)> backend;
};

// The tool "web_search": arguments {"query": text}; gives the backend's results.
std::shared_ptr<chat::BaseTool> create_web_search_tool(SearchServiceConfig config);

// The tool "web_fetch": arguments {"url": text}. Raises
// std::runtime_error("Fetching web pages is not available on this host").
std::shared_ptr<chat::BaseTool> create_web_fetch_tool();

}  // namespace orvo_agent_harness::toolkits
