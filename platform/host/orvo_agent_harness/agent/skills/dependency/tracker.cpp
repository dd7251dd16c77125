// Stand-in of the host's skill dependency tracker: a table of tool users.
#include "orvo_agent_harness/agent/skills/dependency/tracker.hpp"

#include <stdexcept>
#include <utility>

namespace orvo_agent_harness::agent::skills::dependency {

std::vector<std::string> SkillDependencyTracker::find_skills_by_tool(const std::string& tool_key) {
  // A failure set by fail_for takes precedence over any recorded skills, and its stored message
  // becomes the exception text.
  if (auto failure = failures_.find(tool_key); failure != failures_.end()) {
    throw std::runtime_error(failure->second);
  }
  auto found = skills_by_tool_.find(tool_key);
  // An unknown key gives an empty list, and find does not insert, so lookups never create entries.
  return found == skills_by_tool_.end() ? std::vector<std::string>{} : found->second;
}

void SkillDependencyTracker::add_dependency(const std::string& tool_key, const std::string& skill_id) {
  // operator[] creates the list on first use, and a repeated skill id is appended again.
  skills_by_tool_[tool_key].push_back(skill_id);
}

void SkillDependencyTracker::fail_for(const std::string& tool_key, std::string message) {
  failures_[tool_key] = std::move(message);
}

// Erasing a key that has no failure does nothing.
void SkillDependencyTracker::clear_failure(const std::string& tool_key) { failures_.erase(tool_key); }

}  // namespace orvo_agent_harness::agent::skills::dependency
