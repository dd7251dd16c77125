// The web tools of the toolkits package.
#include "orvo_agent_harness/toolkits.hpp"

#include <stdexcept>

#include "support/errors.hpp"

namespace orvo_agent_harness::toolkits {
namespace {

class WebSearchTool : public chat::BaseTool {
 public:
  // The description is built once, here, so it shows the configured provider.
  explicit WebSearchTool(SearchServiceConfig config) : config_(std::move(config)) {
    name = "web_search";
    description = "Search the web (" + config_.provider + "). Arguments: query.";
  }
  runtime::Task<support::Value> run(support::Value args) override {
    // The arguments are checked before the backend, so bad arguments raise TypeError even when no
    // backend is set.
    if (!args.is_object() || !args.contains("query") || !args["query"].is_string()) {
      throw support::TypeError("missing text argument 'query'");
    }
    // An empty `std::function` means that no backend was configured.
    if (!config_.backend) throw std::runtime_error("No web search backend is configured");
    std::string query = args["query"].get<std::string>();
    // The backend's results are returned unchanged, with the configured `max_results` passed
    // along.
    co_return co_await config_.backend(std::move(query), config_.max_results);
  }

 private:
  SearchServiceConfig config_;
};

class WebFetchTool : public chat::BaseTool {
 public:
  WebFetchTool() {
    name = "web_fetch";
    description = "Fetch a web page for deep analysis. Arguments: url.";
  }
  runtime::Task<support::Value> run(support::Value) override {
    // Every call fails, whatever its arguments. The `co_return` below makes this function a
    // coroutine and is never reached.
    throw std::runtime_error("Fetching web pages is not available on this host");
    co_return support::Value();
  }
};

}  // namespace

std::shared_ptr<chat::BaseTool> create_web_search_tool(SearchServiceConfig config) {
  // The config is moved into the tool, and each call gives a separate tool.
  return std::make_shared<WebSearchTool>(std::move(config));
}

std::shared_ptr<chat::BaseTool> create_web_fetch_tool() { return std::make_shared<WebFetchTool>(); }

}  // namespace orvo_agent_harness::toolkits
