// The consolidation road: the host's memory manager holds the agent's
// long-term memories; new knowledge retires the memories it subsumes (and
// the retirement can be taken back), and the periodic consolidation loop
// runs the manager's maintenance cycle on its interval. The loop runs on the
// runtime's paused clock, so two hourly cycles take no real time.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "chat/testing/fake_model.hpp"
#include "orvo_agent_harness/toolkits/memory/cognitive/cognitive.hpp"
#include "orvo_agent_harness/toolkits/memory/manager.hpp"
#include "orvo_agent_harness/toolkits/memory/strategies/subsumption.hpp"
#include "orvo_agent_harness/toolkits/memory/types.hpp"
#include "roads.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/sleep.hpp"
#include "support/value.hpp"

namespace orvo_host {
namespace {

namespace memory = orvo_agent_harness::toolkits::memory;

std::string remember(memory::MemoryManager& manager, const std::string& text) {
  auto record = std::make_shared<memory::SemanticMemory>();
  record->content = text;
  return manager.put(record);
}

runtime::Task<bool> memory_road() {
  memory::MemoryManager manager;
  const std::string old_name = remember(manager, "The user's name is Alex.");
  const std::string editor = remember(manager, "The user edits code in Vim.");

  // New knowledge arrives; the model judges each candidate the search finds.
  std::vector<memory::MemorySearchResult> candidates = {
      {old_name, manager.peek(old_name), 0.92},
      {editor, manager.peek(editor), 0.41},
  };
  manager.script_search(candidates);
  chat::testing::FakeChatModel judge("judge-model");
  judge.reply({{"subsumed", true}, {"reason", "the new fact gives the full name"}});
  judge.reply({{"subsumed", false}, {"reason", "unrelated to the user's name"}});
  const auto subsumed =
      co_await memory::strategies::find_subsumed_memories(&manager, "The user's name is Alex Chen.", &judge);
  const int retired = co_await memory::strategies::apply_subsumption(&manager, subsumed);
  std::printf("subsumption: %zu judged subsumed, %d retired\n", subsumed.size(), retired);
  const int restored = co_await memory::strategies::undo_subsumption(&manager, subsumed);
  std::printf("subsumption undone: %d restored\n", restored);

  // Two hourly maintenance cycles of the consolidation loop.
  memory::MaintenanceReport first;
  first.consolidation_merged = 3;
  first.forgotten_count = 1;
  first.insights = {"The user prefers short answers."};
  memory::MaintenanceReport second;
  second.skipped = true;
  second.skip_reason = "nothing new since the last cycle";
  manager.script_maintenance(first);
  manager.script_maintenance(second);

  memory::cognitive::CognitiveConsolidator consolidator(manager, 3600.0);
  co_await consolidator.start();
  co_await runtime::sleep(2 * 3600.0 + 1);
  co_await consolidator.stop();
  std::printf("consolidation loop: %lld cycles\n", static_cast<long long>(consolidator.consolidation_count()));
  const auto result = co_await consolidator.run_consolidation();
  std::printf("on demand: %s\n", support::py_str(result.to_dict()).c_str());
  co_return retired == 1 && restored == 1 && consolidator.consolidation_count() == 2;
}

}  // namespace

bool run_memory_road() {
  std::printf("== memory road: subsumption, its undo, the periodic consolidation loop\n");
  runtime::EventLoop loop(runtime::Clock::paused);
  return loop.run_until_complete(memory_road());
}

}  // namespace orvo_host
