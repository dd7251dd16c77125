// Stand-in of the host's tool-quality monitor: a settable report.
#include "orvo_agent_harness/agent/tool_quality/monitor.hpp"

#include <stdexcept>
#include <utility>

namespace orvo_agent_harness::agent::tool_quality {

// The threshold is recorded before the failure check, so a failing call still appears in
// thresholds_asked. The message is moved out and reset before the throw, so only this call fails
// and the next one returns the unchanged report.
std::vector<DegradedTool> ToolQualityMonitor::get_degraded_tools(double success_threshold) {
  thresholds_asked_.push_back(success_threshold);
  if (failure_) {
    std::string message = std::move(*failure_);
    failure_.reset();
    throw std::runtime_error(message);
  }
  return tools_;
}

void ToolQualityMonitor::set_degraded_tools(std::vector<DegradedTool> tools) { tools_ = std::move(tools); }

// A second call before the failure fires replaces the first message.
void ToolQualityMonitor::fail_next(std::string message) { failure_ = std::move(message); }

}  // namespace orvo_agent_harness::agent::tool_quality
