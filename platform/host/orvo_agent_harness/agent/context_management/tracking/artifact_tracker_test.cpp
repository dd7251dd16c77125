/*
 * Tests the process-wide tracker registry and its lookup seam. The registry is shared by every
 * test, so each test uses its own chat ids and leaves the registry as it found it.
 */
#include "orvo_agent_harness/agent/context_management/tracking/artifact_tracker.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvo_agent_harness::agent::context_management::tracking {
namespace {

// The second clear checks that clearing an untracked chat does nothing.
TEST(ArtifactTrackerTest, RegistryKeepsOneTrackerPerChat) {
  EXPECT_EQ(get_artifact_tracker("chat-a"), nullptr);
  auto tracker = create_artifact_tracker("chat-a");
  tracker->created_files.insert("a.py");
  EXPECT_EQ(create_artifact_tracker("chat-a"), tracker);
  EXPECT_EQ(get_artifact_tracker("chat-a"), tracker);
  EXPECT_EQ(tracker->chat_id, "chat-a");
  clear_artifact_tracker("chat-a");
  EXPECT_EQ(get_artifact_tracker("chat-a"), nullptr);
  clear_artifact_tracker("chat-a");
}

// A throwing lookup surfaces its error to the caller. After the empty lookup is restored, the
// registry answers again.
TEST(ArtifactTrackerTest, LookupSeamAnswersAndRestores) {
  auto own = std::make_shared<ArtifactTracker>();
  set_artifact_tracker_lookup_for_testing([&](const std::string& chat_id) {
    if (chat_id == "bad") throw std::runtime_error("store down");
    return own;
  });
  EXPECT_EQ(get_artifact_tracker("x"), own);
  EXPECT_THROW(get_artifact_tracker("bad"), std::runtime_error);
  set_artifact_tracker_lookup_for_testing({});
  EXPECT_EQ(get_artifact_tracker("x"), nullptr);
}

}  // namespace
}  // namespace orvo_agent_harness::agent::context_management::tracking
