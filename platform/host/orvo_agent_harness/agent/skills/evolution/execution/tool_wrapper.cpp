// The executor-lending tool wrapper.
#include "orvo_agent_harness/agent/skills/evolution/execution/tool_wrapper.hpp"

#include <exception>
#include <string>

#include "orvo_agent_harness/agent/meta_tools/workspace_paths.hpp"
#include "support/errors.hpp"

namespace orvo_agent_harness::agent::skills::evolution::execution {
namespace {

namespace executors = toolkits::code_execution::executors;

// The hint is chosen by the error's dynamic type first and only then by message prefix;
// rfind(prefix, 0) == 0 is a starts-with test, so "File not found: missing.txt" gets the glob hint
// while a message that merely contains that phrase later on does not.
std::string suggestion_for(const std::exception& e) {
  if (dynamic_cast<const meta_tools::OutsideWorkspaceError*>(&e)) {
    return "Use a path inside the workspace, relative to its root.";
  }
  if (dynamic_cast<const executors::NoExecutorError*>(&e)) return "This tool needs a code executor.";
  if (dynamic_cast<const support::TypeError*>(&e)) return "Check the tool's arguments and their types.";
  const std::string what = e.what();
  if (what.rfind("File not found", 0) == 0 || what.rfind("Not a file", 0) == 0) {
    return "Check the path; the glob tool lists the files that exist.";
  }
  return "Check the arguments and try again, or use another tool.";
}

}  // namespace

// tool is dereferenced here, so it must not be null; name and description are copied once, so
// later changes to the wrapped tool's fields do not show on the wrapper.
ToolWrapper::ToolWrapper(std::shared_ptr<chat::BaseTool> tool_in, executors::CodeExecutorPtr executor_in,
                         bool enable_smart_error_in)
    : tool(std::move(tool_in)), executor(std::move(executor_in)), enable_smart_error(enable_smart_error_in) {
  name = tool->name;
  description = tool->description;
}

// Every exception is caught and held so that _executor_var.reset(token) runs on both the success
// and the failure path before anything is returned or rethrown; the previous executor, or none, is
// current again when the caller resumes.
runtime::Task<support::Value> ToolWrapper::run(support::Value args) {
  executors::ExecutorToken token = executors::set_executor(executor);
  std::exception_ptr error;
  support::Value result;
  try {
    result = co_await tool->run(std::move(args));
  } catch (...) {
    error = std::current_exception();  // the executor is put back first
  }
  executors::_executor_var.reset(token);
  if (!error) co_return result;
  // The held error is rethrown only to reach it as std::exception; an exception not derived from
  // std::exception is not caught by the inner handler and leaves the coroutine from the rethrow.
  if (enable_smart_error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      co_return support::Value("Error: " + std::string(e.what()) + "\nSuggestion: " + suggestion_for(e));
    }
  }
  // Reached only with smart errors off.
  std::rethrow_exception(error);
}

}  // namespace orvo_agent_harness::agent::skills::evolution::execution
