// Stand-in of the host's skill dependency tracker, as far as the skill health
// monitor asks it: which skills depend on a tool.
//
// The host learns the dependencies from skill runs; this stand-in holds the
// ones it was told.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace orvo_agent_harness::agent::skills::dependency {

class SkillDependencyTracker {
 public:
  virtual ~SkillDependencyTracker() = default;

  // The ids of the skills that use `tool_key`, in the order they were added;
  // empty for a tool nobody uses.
  // Throws std::runtime_error with the text given to fail_for for that tool.
  virtual std::vector<std::string> find_skills_by_tool(const std::string& tool_key);

  // Records that `skill_id` uses `tool_key` (appended even when already there).
  void add_dependency(const std::string& tool_key, const std::string& skill_id);
  // Makes every find_skills_by_tool(tool_key) fail with `message` until cleared.
  void fail_for(const std::string& tool_key, std::string message);
  void clear_failure(const std::string& tool_key);

 private:
  std::map<std::string, std::vector<std::string>> skills_by_tool_;
  std::map<std::string, std::string> failures_;
};

}  // namespace orvo_agent_harness::agent::skills::dependency
