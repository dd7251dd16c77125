// The process-wide registry of per-chat artifact trackers.
#include "orvo_agent_harness/agent/context_management/tracking/artifact_tracker.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace orvo_agent_harness::agent::context_management::tracking {
namespace {

// The mutex guards the map. When a lookup function is set, it answers queries in place of the map.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<ArtifactTracker>> trackers;
  ArtifactTrackerLookup lookup;
};

// A function-local static, built on first use and shared by every caller in the process.
Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

std::shared_ptr<ArtifactTracker> get_artifact_tracker(const std::string& chat_id) {
  Registry& reg = registry();
  if (reg.lookup) return reg.lookup(chat_id);
  std::lock_guard<std::mutex> guard(reg.mutex);
  auto found = reg.trackers.find(chat_id);
  return found == reg.trackers.end() ? nullptr : found->second;
}

std::shared_ptr<ArtifactTracker> create_artifact_tracker(const std::string& chat_id) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> guard(reg.mutex);
  // operator[] inserts a null entry that is filled only once, so repeated calls return the same
  // tracker.
  auto& tracker = reg.trackers[chat_id];
  if (!tracker) {
    tracker = std::make_shared<ArtifactTracker>();
    tracker->chat_id = chat_id;
  }
  return tracker;
}

void clear_artifact_tracker(const std::string& chat_id) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> guard(reg.mutex);
  // Erasing an absent chat id changes nothing.
  reg.trackers.erase(chat_id);
}

// Returns the previous lookup so a test can put it back.
ArtifactTrackerLookup set_artifact_tracker_lookup_for_testing(ArtifactTrackerLookup lookup) {
  return std::exchange(registry().lookup, std::move(lookup));
}

}  // namespace orvo_agent_harness::agent::context_management::tracking
