// Stand-in of the host's skill evolution engine: plays scripted outcomes.
#include "orvo_agent_harness/agent/skills/evolution/core/engine.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/errors.hpp"
#include "runtime/sleep.hpp"

namespace orvo_agent_harness::agent::skills::evolution::core {

SkillEvolutionEngine::Outcome SkillEvolutionEngine::propose(core::EvolutionProposal proposal, double delay) {
  return Outcome{std::move(proposal), std::nullopt, delay, false};
}

SkillEvolutionEngine::Outcome SkillEvolutionEngine::none(double delay) {
  return Outcome{std::nullopt, std::nullopt, delay, false};
}

SkillEvolutionEngine::Outcome SkillEvolutionEngine::raise(std::string error, double delay) {
  return Outcome{std::nullopt, std::move(error), delay, false};
}

SkillEvolutionEngine::Outcome SkillEvolutionEngine::block(std::optional<core::EvolutionProposal> proposal) {
  // A blocked outcome carries no delay and waits only on its skill's gate.
  return Outcome{std::move(proposal), std::nullopt, 0.0, true};
}

runtime::Task<std::optional<core::EvolutionProposal>> SkillEvolutionEngine::fix_skill(std::string skill_id,
                                                                                      std::string error_message,
                                                                                      std::string task_context) {
  // Both operations go through _play; the derivation records its feedback as text and an empty
  // task_context.
  return _play(Call{"fix_skill", std::move(skill_id), std::move(error_message), std::move(task_context), 0.0});
}

runtime::Task<std::optional<core::EvolutionProposal>> SkillEvolutionEngine::derive_skill_simple(
    std::string skill_id, std::string user_feedback) {
  return _play(Call{"derive_skill_simple", std::move(skill_id), std::move(user_feedback), "", 0.0});
}

void SkillEvolutionEngine::script(const std::string& skill_id, Outcome outcome) {
  scripts_[skill_id].push_back(std::move(outcome));
}

// The gate is created if absent, so a release before any call also lets later blocked calls of
// that skill pass without waiting; nothing here clears a gate.
void SkillEvolutionEngine::release(const std::string& skill_id) { _gate(skill_id)->set(); }

SkillEvolutionEngine::Outcome SkillEvolutionEngine::_next_outcome(const std::string& skill_id) {
  auto found = scripts_.find(skill_id);
  // Only a skill that was never scripted reaches this, because script always pushes and the queue
  // never drops its last entry.
  if (found == scripts_.end() || found->second.empty()) return none();
  Outcome outcome = found->second.front();
  // The last entry is never popped. With [none, propose], the first call gets none and pops it,
  // and every later call gets propose.
  if (found->second.size() > 1) found->second.pop_front();
  return outcome;
}

std::shared_ptr<runtime::Event> SkillEvolutionEngine::_gate(const std::string& skill_id) {
  auto& gate = gates_[skill_id];
  if (!gate) gate = std::make_shared<runtime::Event>();
  return gate;
}

runtime::Task<std::optional<core::EvolutionProposal>> SkillEvolutionEngine::_play(Call call) {
  Outcome outcome = _next_outcome(call.skill_id);
  // Only blocked outcomes take the gate; the others hold nullptr and skip the wait.
  std::shared_ptr<runtime::Event> gate = outcome.blocked ? _gate(call.skill_id) : nullptr;
  call.started_at = runtime::monotonic();
  // The call is recorded and counted before any suspension, so calls(), running() and
  // max_running() include calls that are still sleeping or blocked.
  calls_.push_back(call);
  ++running_;
  max_running_ = std::max(max_running_, running_);
  try {
    if (outcome.delay > 0) co_await runtime::sleep(outcome.delay);
    if (gate) co_await gate->wait();
  } catch (const runtime::CancelledError&) {
    --running_;
    ++cancelled_;
    throw;
  }
  --running_;
  // A scripted error is thrown only after the delay and the gate, so failures take the same time
  // as proposals.
  if (outcome.error) throw std::runtime_error(*outcome.error);
  co_return outcome.proposal;
}

}  // namespace orvo_agent_harness::agent::skills::evolution::core
