/*
 * Drives the scripted evolution engine on a paused-clock event loop. One test checks that queued
 * outcomes play in order and the last one repeats, that unscripted skills give none, and that a
 * scripted error surfaces as std::runtime_error with its text. The other spawns two blocked calls,
 * cancels one and releases the other, then checks the outcomes and the running and cancelled
 * counters.
 */
#include "orvo_agent_harness/agent/skills/evolution/core/engine.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/event_loop.hpp"
#include "runtime/gather.hpp"
#include "runtime/sleep.hpp"

namespace {

namespace core = orvo_agent_harness::agent::skills::evolution::core;
using Engine = orvo_agent_harness::agent::skills::evolution::core::SkillEvolutionEngine;

core::EvolutionProposal proposal(const std::string& skill_id) {
  core::EvolutionProposal p;
  p.skill_id = skill_id;
  return p;
}

TEST(SkillEvolutionEngineStandIn, PlaysQueuedOutcomesAndKeepsTheLast) {
  runtime::EventLoop loop(runtime::Clock::paused);
  Engine engine;
  engine.script("a", Engine::none());
  engine.script("a", Engine::propose(proposal("a")));
  // The first outcome for "a" is none and is consumed. The proposal left in the queue then answers
  // both the next fix and the derivation.
  EXPECT_FALSE(loop.run_until_complete(engine.fix_skill("a", "err", "ctx")).has_value());
  EXPECT_EQ(loop.run_until_complete(engine.fix_skill("a", "err", "ctx"))->skill_id, "a");
  EXPECT_EQ(loop.run_until_complete(engine.derive_skill_simple("a", "more"))->skill_id, "a");
  EXPECT_FALSE(loop.run_until_complete(engine.fix_skill("unscripted", "", "")).has_value());
  engine.script("b", Engine::raise("engine down"));
  try {
    loop.run_until_complete(engine.fix_skill("b", "", ""));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "engine down");
  }
  // The failing call counts among the five because each call is recorded before its outcome plays.
  ASSERT_EQ(engine.calls().size(), 5u);
  EXPECT_EQ(engine.calls()[2].operation, "derive_skill_simple");
  EXPECT_EQ(engine.calls()[2].text, "more");
  EXPECT_EQ(engine.calls()[0].task_context, "ctx");
}

runtime::Task<std::vector<runtime::Outcome<std::optional<core::EvolutionProposal>>>> block_then_release(Engine* engine) {
  std::vector<runtime::TaskHandle<std::optional<core::EvolutionProposal>>> handles;
  handles.push_back(runtime::spawn(engine->fix_skill("a", "", "")));
  handles.push_back(runtime::spawn(engine->fix_skill("b", "", "")));
  // The sleep lets both spawned calls start and block on their gates before one is cancelled and
  // the other released.
  co_await runtime::sleep(1);
  handles[1].cancel();
  engine->release("a");
  co_return co_await runtime::gather_settled(std::move(handles));
}

TEST(SkillEvolutionEngineStandIn, BlockedCallsWaitForReleaseAndCanBeCancelled) {
  runtime::EventLoop loop(runtime::Clock::paused);
  Engine engine;
  engine.script("a", Engine::block(proposal("a")));
  engine.script("b", Engine::block());
  auto outcomes = loop.run_until_complete(block_then_release(&engine));
  ASSERT_TRUE(outcomes[0].value.has_value());
  EXPECT_EQ((*outcomes[0].value)->skill_id, "a");
  EXPECT_TRUE(outcomes[1].cancelled);
  // Both calls were running at once while blocked. Afterwards none remain, and only b's call
  // counts as cancelled.
  EXPECT_EQ(engine.max_running(), 2);
  EXPECT_EQ(engine.running(), 0);
  EXPECT_EQ(engine.cancelled(), 1);
}

}  // namespace
