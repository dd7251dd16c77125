// Stand-in for the host's per-chat task metrics (module
// orvo_agent_harness.agent.context_management.tracking.task_metrics). The
// host keeps one record per chat between model calls; the context
// processors change it in place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvo_agent_harness::agent::context_management::tracking {

struct TaskMetrics {
  std::string chat_id;
  // Compactions in a row that saved too little (kept by the squeeze
  // processor, read by its anti-thrashing rule).
  std::int64_t compression_ineffective_streak = 0;
  // Set when a compaction was deferred to protect the prompt cache; only the
  // host clears it.
  bool compaction_debt_pending = false;
};

// The record of `chat_id`, or null when the host keeps none for it. With a
// lookup installed through set_task_metrics_lookup_for_testing, that one
// answers (and its errors propagate). Thread-safe against create/clear.
std::shared_ptr<TaskMetrics> get_task_metrics(const std::string& chat_id);

// The host starts keeping metrics for `chat_id` (gives the existing record
// when there is one).
std::shared_ptr<TaskMetrics> create_task_metrics(const std::string& chat_id);

// The host stops keeping metrics for `chat_id` (no-op when it keeps none).
void clear_task_metrics(const std::string& chat_id);

using TaskMetricsLookup = std::function<std::shared_ptr<TaskMetrics>(const std::string&)>;

// Test seam: installs `lookup` (empty restores the registry) and gives back
// the previous one.
TaskMetricsLookup set_task_metrics_lookup_for_testing(TaskMetricsLookup lookup);

}  // namespace orvo_agent_harness::agent::context_management::tracking
