// A tool that runs another tool with a given code executor: while the
// wrapped tool runs, that executor is the current one of the running task,
// whatever was current before (and that comes back afterwards). So file tools
// work in tasks where no executor is current. Optionally turns errors into
// messages with a suggestion for the model.
#pragma once

#include <memory>

#include "chat/tool.hpp"
#include "orvo_agent_harness/toolkits/code_execution/executors/base.hpp"

namespace orvo_agent_harness::agent::skills::evolution::execution {

class ToolWrapper : public chat::BaseTool {
 public:
  // Takes the wrapped tool's name and description.
  ToolWrapper(std::shared_ptr<chat::BaseTool> tool, toolkits::code_execution::executors::CodeExecutorPtr executor,
              bool enable_smart_error = true);

  // Runs the wrapped tool with `executor` current. With smart errors on, an
  // ordinary error becomes the result text
  //   "Error: <what>\nSuggestion: <hint>"
  // (the hint chosen by the kind of error); off, the error propagates.
  // Cancellation always propagates.
  runtime::Task<support::Value> run(support::Value args) override;

  const std::shared_ptr<chat::BaseTool> tool;
  const toolkits::code_execution::executors::CodeExecutorPtr executor;
  const bool enable_smart_error;
};

}  // namespace orvo_agent_harness::agent::skills::evolution::execution
