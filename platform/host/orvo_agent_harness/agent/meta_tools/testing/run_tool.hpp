// Test helper: runs a file tool with a given executor as the current one.
#pragma once

#include <exception>
#include <memory>

#include "chat/tool.hpp"
#include "orvo_agent_harness/toolkits/code_execution/executors/base.hpp"
#include "runtime/event_loop.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::meta_tools::testing {

namespace detail {

inline runtime::Task<support::Value> run_current(std::shared_ptr<chat::BaseTool> tool,
                                                 toolkits::code_execution::executors::CodeExecutorPtr executor,
                                                 support::Value args) {
  namespace executors = toolkits::code_execution::executors;
  auto token = executors::set_executor(executor);
  std::exception_ptr error;
  support::Value out;
  try {
    out = co_await tool->run(std::move(args));
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  executors::_executor_var.reset(token);
  if (error) std::rethrow_exception(error);
  co_return out;
}

}  // namespace detail

// Runs `tool` with `args` to its end on a loop of paused time, `executor`
// being the current executor meanwhile; its errors propagate.
inline support::Value run_tool(std::shared_ptr<chat::BaseTool> tool,
                               toolkits::code_execution::executors::CodeExecutorPtr executor, support::Value args) {
  runtime::EventLoop loop(runtime::Clock::paused);
  return loop.run_until_complete(detail::run_current(std::move(tool), std::move(executor), std::move(args)));
}

}  // namespace orvo_agent_harness::agent::meta_tools::testing
