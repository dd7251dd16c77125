/*
 * Checks the per-chat registry: create gives one shared record per chat until cleared, and an
 * installed lookup replaces the map for reads, errors included, until an empty one restores it.
 */
#include "orvo_agent_harness/agent/context_management/tracking/task_metrics.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvo_agent_harness::agent::context_management::tracking {
namespace {

TEST(TaskMetrics, RegistryKeepsOneRecordPerChat) {
  EXPECT_EQ(get_task_metrics("c"), nullptr);
  auto record = create_task_metrics("c");
  record->compression_ineffective_streak = 3;
  EXPECT_EQ(create_task_metrics("c"), record);
  EXPECT_EQ(get_task_metrics("c")->compression_ineffective_streak, 3);
  clear_task_metrics("c");
  EXPECT_EQ(get_task_metrics("c"), nullptr);
}

TEST(TaskMetrics, InstalledLookupAnswersAndMayFail) {
  set_task_metrics_lookup_for_testing([](const std::string&) -> std::shared_ptr<TaskMetrics> {
    throw std::runtime_error("metrics store down");
  });
  EXPECT_THROW(get_task_metrics("c"), std::runtime_error);
  // Restoring the empty lookup matters because the registry is process-wide: later tests would
  // otherwise still reach the throwing one.
  set_task_metrics_lookup_for_testing({});
  EXPECT_EQ(get_task_metrics("c"), nullptr);
}

}  // namespace
}  // namespace orvo_agent_harness::agent::context_management::tracking
