// Stand-in for the host's artifact tracker (module
// orvo_agent_harness.agent.context_management.tracking.artifact_tracker):
// per chat, the files the agent created and the files it modified, so that a
// summary can name them.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace orvo_agent_harness::agent::context_management::tracking {

struct ArtifactTracker {
  std::string chat_id;
  // Paths of files the agent created / modified in this chat.
  std::set<std::string> created_files;
  std::set<std::string> modified_files;
};

// The tracker of `chat_id`, or null when the host keeps none for it. With a
// lookup installed through set_artifact_tracker_lookup_for_testing, that one
// answers (and its errors propagate).
std::shared_ptr<ArtifactTracker> get_artifact_tracker(const std::string& chat_id);

// The host starts tracking `chat_id` (gives the existing tracker when there
// is one).
std::shared_ptr<ArtifactTracker> create_artifact_tracker(const std::string& chat_id);

// The host stops tracking `chat_id` (no-op when it tracks nothing for it).
void clear_artifact_tracker(const std::string& chat_id);

using ArtifactTrackerLookup = std::function<std::shared_ptr<ArtifactTracker>(const std::string&)>;

// Test seam: installs `lookup` (empty restores the registry) and gives back
// the previous one.
ArtifactTrackerLookup set_artifact_tracker_lookup_for_testing(ArtifactTrackerLookup lookup);

}  // namespace orvo_agent_harness::agent::context_management::tracking
