/*
 * Tests a MemoryManager that records each awaited call with its arguments as a mapping, keeps
 * records in memory and can be scripted to fail, block or return a set maintenance report. Each
 * test builds a coroutine scenario over a manager pointer and drives it to the end with run. It
 * then checks the recorded calls through calls and calls_of, and the held records through peek,
 * memories() and pending_approval.
 */
#include "orvo_agent_harness/toolkits/memory/manager.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/errors.hpp"
#include "runtime/event.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/sleep.hpp"

namespace {

namespace mem = orvo_agent_harness::toolkits::memory;
using mem::MemoryManager;
using mem::MemoryType;

// Builds a fresh event loop for each call, so no loop state carries between tests. The loop's
// clock is paused, and scenarios use runtime::sleep only as a point where spawned tasks get to
// run.
template <class T>
T run(runtime::Task<T> task) {
  runtime::EventLoop loop(runtime::Clock::paused);
  return loop.run_until_complete(std::move(task));
}

// Gives a semantic record with only id and content set; every other field keeps its default, e.g.
// importance 0.5 and an empty scope.
mem::MemoryPtr semantic(const std::string& id, const std::string& content) {
  auto record = std::make_shared<mem::SemanticMemory>();
  record->id = id;
  record->content = content;
  return record;
}

TEST(MemoryManagerStandIn, RecordsCallsWithArgumentsInOrder) {
  MemoryManager manager;
  // Seeding through put is not recorded as a call, which is why exactly four calls are expected
  // below.
  manager.put(semantic("s1", "likes tea"));
  auto scenario = [](MemoryManager* m) -> runtime::Task<void> {
    co_await m->count_memories(MemoryType::SEMANTIC);
    co_await m->list_memories(MemoryType::EPISODIC, 7);
    mem::MemoryUpdate update;
    update.importance = 0.7;
    update.metadata = support::Value{{"k", 1}};
    co_await m->update_memory("s1", std::move(update));
    std::vector<MemoryType> kinds = {MemoryType::SEMANTIC, MemoryType::PROCEDURAL};
    co_await m->search("tea", std::move(kinds), 5);
  };
  run(scenario(&manager));
  // Each args mapping lists its keys in parameter order, e.g. list_memories gives memory_type then
  // limit, and enums appear as their value texts.
  ASSERT_EQ(manager.calls.size(), 4u);
  EXPECT_EQ(manager.calls[0].args.dump(), R"({"memory_type":"semantic"})");
  EXPECT_EQ(manager.calls[1].args.dump(), R"({"memory_type":"episodic","limit":7})");
  EXPECT_EQ(manager.calls[2].args.dump(), R"({"memory_id":"s1","importance":0.7,"metadata":{"k":1}})");
  EXPECT_EQ(manager.calls[3].args.dump(), R"({"query":"tea","memory_types":["semantic","procedural"],"limit":5})");
  // The update is applied to the held record as well as recorded.
  EXPECT_EQ(manager.peek("s1")->importance, 0.7);
  EXPECT_EQ(manager.peek("s1")->metadata, (support::Value{{"k", 1}}));
}

TEST(MemoryManagerStandIn, FailsBySkipAndCountThenPasses) {
  MemoryManager manager;
  // Lets one call through and then fails one, so three calls give ok, down, ok.
  manager.fail("get_profile_attribute", std::make_exception_ptr(std::runtime_error("down")), 1, 1);
  auto scenario = [](MemoryManager* m) -> runtime::Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      try {
        co_await m->get_profile_attribute("k");
        seen.push_back("ok");
      } catch (const std::exception& error) {
        seen.push_back(error.what());
      }
    }
    co_return seen;
  };
  EXPECT_EQ(run(scenario(&manager)), (std::vector<std::string>{"ok", "down", "ok"}));
  // A call that throws its scripted error is still recorded, so all three attempts are counted.
  EXPECT_EQ(manager.calls_of("get_profile_attribute").size(), 3u);
}

TEST(MemoryManagerStandIn, GetMemoryGivesCopyAndStoreHonoursApproval) {
  MemoryManager manager;
  manager.require_approval = true;
  manager.put(semantic("s1", "likes tea"));
  auto scenario = [](MemoryManager* m) -> runtime::Task<void> {
    mem::MemoryPtr copy = co_await m->get_memory("s1");
    // The edit lands on the copy only; the check on peek below shows the held record's metadata is
    // still empty.
    copy->metadata["status"] = "subsumed";
    auto rule = std::make_shared<mem::ProceduralMemory>();
    rule->content = "rule";
    co_await m->store(rule);
    auto other = std::make_shared<mem::ProceduralMemory>();
    other->content = "bypassed";
    co_await m->store(other, true);
  };
  run(scenario(&manager));
  EXPECT_TRUE(manager.peek("s1")->metadata.empty());
  // With require_approval set, the plain store is queued here, while the store passed true goes
  // past the queue.
  ASSERT_EQ(manager.pending_approval.size(), 1u);
  EXPECT_EQ(manager.pending_approval[0]->content, "rule");
  EXPECT_EQ(manager.memories().size(), 2u);
  // The bypass flag appears in the recorded args only when it is passed as true.
  EXPECT_FALSE(manager.calls_of("store")[0].args.contains("_bypass_approval"));
  EXPECT_EQ(manager.calls_of("store")[1].args["_bypass_approval"], true);
}

// delete_memory takes a collection name and returns false when the ids are not in that collection.
// s1 is semantic, so only "semantic_memories" removes it.
TEST(MemoryManagerStandIn, DeleteOnlyFromTheNamedPlace) {
  MemoryManager manager;
  manager.put(semantic("s1", "a"));
  auto scenario = [](MemoryManager* m) -> runtime::Task<std::vector<bool>> {
    std::vector<bool> out;
    std::vector<std::string> ids = {"s1"};
    out.push_back(co_await m->delete_memory("episodic_memories", ids));
    out.push_back(co_await m->delete_memory("semantic_memories", ids));
    co_return out;
  };
  EXPECT_EQ(run(scenario(&manager)), (std::vector<bool>{false, true}));
  EXPECT_EQ(manager.peek("s1"), nullptr);
}

TEST(MemoryManagerStandIn, EventsReachTheVectorStoreScroll) {
  MemoryManager manager;
  auto scenario = [](MemoryManager* m) -> runtime::Task<std::vector<std::string>> {
    std::vector<std::string> related = {"x"};
    // Each event becomes an episodic document that the vector store's scroll can filter by
    // event_type.
    co_await m->add_event("first", "pattern_mining", related);
    co_await m->add_event("other", "consolidation", related);
    co_await m->add_event("second", "pattern_mining", related);
    support::Value filters = {{"event_type", "pattern_mining"}};
    auto page = co_await m->_vector->scroll("episodic_memories", 5, filters);
    std::vector<std::string> out;
    for (const auto& document : page.first) out.push_back(document.content);
    co_return out;
  };
  // The filter drops "other", and the remaining two come back in the order they were added.
  EXPECT_EQ(run(scenario(&manager)), (std::vector<std::string>{"first", "second"}));
}

TEST(MemoryManagerStandIn, BlockedCallWaitsForReleaseAndCanBeCancelled) {
  MemoryManager manager;
  auto release = std::make_shared<runtime::Event>();
  manager.block("run_maintenance_cycle", release);
  manager.script_maintenance(mem::MaintenanceReport{.consolidation_merged = 2});
  auto scenario = [](MemoryManager* m, std::shared_ptr<runtime::Event> gate) -> runtime::Task<int> {
    auto first = runtime::spawn(m->run_maintenance_cycle(true));
    // The sleep lets the spawned call start and reach its block before the task is checked and
    // cancelled.
    co_await runtime::sleep(1.0);
    EXPECT_FALSE(first.done());
    first.cancel();
    bool cancelled = false;
    try {
      co_await first;
    } catch (const runtime::CancelledError&) {
      cancelled = true;
    }
    EXPECT_TRUE(cancelled);
    auto second = runtime::spawn(m->run_maintenance_cycle(true));
    co_await runtime::sleep(1.0);
    // The gate opens only after the second call is waiting; that call then returns the scripted
    // report, with consolidation_merged 2.
    gate->set();
    mem::MaintenanceReport report = co_await second;
    co_return report.consolidation_merged;
  };
  EXPECT_EQ(run(scenario(&manager, release)), 2);
  // The cancelled call is recorded too, so both attempts appear.
  EXPECT_EQ(manager.calls_of("run_maintenance_cycle").size(), 2u);
  EXPECT_EQ(manager.calls[0].args.dump(), R"({"force":true})");
}

TEST(MemoryManagerStandIn, RequireManagerRefusesNull) {
  MemoryManager manager;
  EXPECT_NO_THROW(mem::require_manager(&manager));
  try {
    // require_manager throws std::invalid_argument on a null pointer; a non-null manager passes
    // without error.
    mem::require_manager(nullptr);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "manager is required");
  }
}

}  // namespace
