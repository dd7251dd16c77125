// The process-wide registry of per-chat task metrics.
#include "orvo_agent_harness/agent/context_management/tracking/task_metrics.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace orvo_agent_harness::agent::context_management::tracking {
namespace {

// Records are guarded by mutex; a non-empty lookup takes over get_task_metrics only, while create
// and clear keep using records.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<TaskMetrics>> records;
  TaskMetricsLookup lookup;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

// An installed lookup answers before the lock is taken, and whatever it throws reaches the caller;
// otherwise an unknown chat gives null.
std::shared_ptr<TaskMetrics> get_task_metrics(const std::string& chat_id) {
  Registry& reg = registry();
  if (reg.lookup) return reg.lookup(chat_id);
  std::lock_guard<std::mutex> guard(reg.mutex);
  auto found = reg.records.find(chat_id);
  return found == reg.records.end() ? nullptr : found->second;
}

std::shared_ptr<TaskMetrics> create_task_metrics(const std::string& chat_id) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> guard(reg.mutex);
  // operator[] inserts an empty pointer for a new chat, so the record is made once and later calls
  // give the same one.
  auto& record = reg.records[chat_id];
  if (!record) {
    record = std::make_shared<TaskMetrics>();
    record->chat_id = chat_id;
  }
  return record;
}

void clear_task_metrics(const std::string& chat_id) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> guard(reg.mutex);
  // Erasing only drops the registry's reference; callers still holding the shared pointer keep the
  // record alive.
  reg.records.erase(chat_id);
}

TaskMetricsLookup set_task_metrics_lookup_for_testing(TaskMetricsLookup lookup) {
  return std::exchange(registry().lookup, std::move(lookup));
}

}  // namespace orvo_agent_harness::agent::context_management::tracking
