// Stand-in of the host's tool-quality monitor, as far as the skill health
// monitor asks it: which tools are degraded right now.
//
// The host measures its tools; this stand-in reports what it was told, so a
// host (or a test) sets the current report and the monitor reads it back.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvo_agent_harness::agent::tool_quality {

// One entry of the degradation report.
struct DegradedTool {
  std::string tool_key;              // names the tool
  double recent_success_rate = 1.0;  // fraction of recent calls that succeeded, 0..1
  double p95_latency = 0.0;          // 95th-percentile latency in milliseconds
  std::string degradation_type;      // the kind of trouble, e.g. "timeout"
};

class ToolQualityMonitor {
 public:
  virtual ~ToolQualityMonitor() = default;

  // The tools that count as degraded at `success_threshold`, in report order.
  // This stand-in gives the report last set by set_degraded_tools (whatever
  // the threshold) and remembers each threshold asked.
  // Throws std::runtime_error with the text given to fail_next, once.
  virtual std::vector<DegradedTool> get_degraded_tools(double success_threshold);

  // Replaces the report that get_degraded_tools gives from now on.
  void set_degraded_tools(std::vector<DegradedTool> tools);
  // Makes the next get_degraded_tools call fail with `message`.
  void fail_next(std::string message);
  // The thresholds of every get_degraded_tools call, in call order.
  const std::vector<double>& thresholds_asked() const { return thresholds_asked_; }

 private:
  std::vector<DegradedTool> tools_;
  std::optional<std::string> failure_;
  std::vector<double> thresholds_asked_;
};

}  // namespace orvo_agent_harness::agent::tool_quality
