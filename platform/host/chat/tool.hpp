// The host's tool type: something the agent can call by name with arguments.
#pragma once

#include <string>

#include "runtime/task.hpp"
#include "support/value.hpp"

namespace chat {

// A tool: a name, a description for the model, and an awaited run on the
// call's arguments (an object) giving the tool's result, normally a text.
// The tool must outlive the tasks that `run` hands out.
class BaseTool {
 public:
  virtual ~BaseTool();

  // Runs the tool once on `args`. Raises what the tool raises.
  virtual runtime::Task<support::Value> run(support::Value args) = 0;

  // The name the model calls the tool by.
  std::string name;
  // What the tool does, as shown to the model.
  std::string description;
};

}  // namespace chat
