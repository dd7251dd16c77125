#include "orvo_agent_harness/runtime/maintenance/protocols.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "runtime/event.hpp"
#include "runtime/event_loop.hpp"

namespace {

namespace maintenance = orvo_agent_harness::runtime::maintenance;

runtime::Task<void> script_round(maintenance::MaintenanceScheduler* scheduler) {
  // The two answers queue in order: the first request is denied and the second raises "offline".
  scheduler->deny_next("busy", 3.0);
  scheduler->fail_next_request("offline");
  auto denied = co_await scheduler->request_capacity(maintenance::MaintenanceTaskType::EVOLUTION);
  EXPECT_EQ(std::get<maintenance::CapacityDenial>(denied).reason, "busy");
  EXPECT_THROW(co_await scheduler->request_capacity(maintenance::MaintenanceTaskType::EVOLUTION), std::runtime_error);
  // With the script used up, this request is granted. It is "ticket-1" because the denial and the
  // error took no number.
  auto granted = co_await scheduler->request_capacity(maintenance::MaintenanceTaskType::CONSOLIDATION);
  const maintenance::CapacityTicket ticket = std::get<maintenance::CapacityTicket>(granted);
  EXPECT_EQ(ticket.ticket_id, "ticket-1");
  EXPECT_EQ(ticket.task_type, maintenance::MaintenanceTaskType::CONSOLIDATION);
  scheduler->fail_next_release("refused");
  // The scripted release failure applies once. The retry on the next line succeeds.
  EXPECT_THROW(co_await scheduler->release_capacity(ticket), std::runtime_error);
  co_await scheduler->release_capacity(ticket);
}

TEST(MaintenanceSchedulerStandIn, AnswersAsScriptedAndRecordsTheCalls) {
  runtime::EventLoop loop{runtime::Clock::paused};
  maintenance::MaintenanceScheduler scheduler;
  loop.run_until_complete(script_round(&scheduler));
  // The count of 3 includes the denied and the failed request.
  EXPECT_EQ(scheduler.requests.size(), 3u);
  EXPECT_EQ(scheduler.granted.size(), 1u);
  // The count of 2 includes the failed release.
  EXPECT_EQ(scheduler.release_calls, 2);
  // Only the successful release is recorded, so it matches the single grant.
  EXPECT_EQ(scheduler.released, scheduler.granted);
}

}  // namespace
