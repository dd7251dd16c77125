// Stand-in of the host's skill evolution engine, as far as the skill health
// monitor uses it: repair a skill (`fix_skill`) or derive an enhanced variant
// (`derive_skill_simple`), each giving a proposal or none.
//
// The host's engine asks a model to rewrite the skill. This stand-in instead
// plays a script: for each skill id, the outcomes of its next calls (a
// proposal, none, an error, or a wait until released), and it records every
// call, so that hosts without a model and tests can drive the monitor.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvo_agent_harness/agent/skills/evolution/core/types.hpp"
#include "runtime/event.hpp"
#include "runtime/task.hpp"

namespace orvo_agent_harness::agent::skills::evolution::core {

class SkillEvolutionEngine {
 public:
  // What one call does: after `delay` seconds of loop time (0: none) and,
  // when `blocked`, after release() of its skill, it gives `proposal` (none
  // when absent) or throws std::runtime_error(`error`) when `error` is set.
  struct Outcome {
    std::optional<core::EvolutionProposal> proposal;
    std::optional<std::string> error;
    double delay = 0.0;
    bool blocked = false;
  };
  static Outcome propose(core::EvolutionProposal proposal, double delay = 0.0);
  static Outcome none(double delay = 0.0);
  static Outcome raise(std::string error, double delay = 0.0);
  // Waits until release(skill_id), then gives `proposal` (none when absent).
  static Outcome block(std::optional<core::EvolutionProposal> proposal = std::nullopt);

  // One call as it arrived: `operation` is "fix_skill" or
  // "derive_skill_simple"; `text` is the error_message or the user_feedback;
  // `task_context` is empty for a derivation; `started_at` is the loop's
  // monotonic time when the call arrived.
  struct Call {
    std::string operation;
    std::string skill_id;
    std::string text;
    std::string task_context;
    double started_at = 0.0;
  };

  virtual ~SkillEvolutionEngine() = default;

  // Repairs `skill_id` guided by `error_message` and the `task_context` of
  // its last run. Gives a proposal or none; throws as scripted. Cancellable
  // while it waits.
  virtual runtime::Task<std::optional<core::EvolutionProposal>> fix_skill(std::string skill_id,
                                                                          std::string error_message,
                                                                          std::string task_context);
  // Derives an enhanced variant of `skill_id` guided by `user_feedback`.
  // Gives a proposal or none; throws as scripted.
  virtual runtime::Task<std::optional<core::EvolutionProposal>> derive_skill_simple(std::string skill_id,
                                                                                    std::string user_feedback);

  // Queues the outcome of the next call for `skill_id`; the last outcome
  // queued for a skill is kept for all its later calls. A skill with no
  // script gives none.
  void script(const std::string& skill_id, Outcome outcome);
  // Lets the blocked calls of `skill_id` (now waiting or still to come) go on.
  void release(const std::string& skill_id);

  // Every call so far, in arrival order.
  const std::vector<Call>& calls() const { return calls_; }
  // Calls that have arrived and not ended yet; the largest such number seen.
  int running() const { return running_; }
  int max_running() const { return max_running_; }
  // Calls that ended by cancellation.
  int cancelled() const { return cancelled_; }

 private:
  runtime::Task<std::optional<core::EvolutionProposal>> _play(Call call);
  Outcome _next_outcome(const std::string& skill_id);
  std::shared_ptr<runtime::Event> _gate(const std::string& skill_id);

  std::map<std::string, std::deque<Outcome>> scripts_;
  std::map<std::string, std::shared_ptr<runtime::Event>> gates_;
  std::vector<Call> calls_;
  int running_ = 0;
  int max_running_ = 0;
  int cancelled_ = 0;
};

}  // namespace orvo_agent_harness::agent::skills::evolution::core
