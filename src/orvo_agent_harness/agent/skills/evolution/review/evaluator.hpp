// The heartbeat review trigger: whether a finished run of the agent earns a
// background skill review.
//
// The rule weighs the run's complexity (its number of tool calls) against
// the user's expression volume (the length in characters of the request
// that started the run). A deep interaction (enough tool calls and a request
// of some length) and a short command that still needed many tool calls are
// reviewed; a run with more tool calls than a ceiling counts as too complex
// and is not. Each decision is logged on the module's logger.
//
// [OUTPUT]
// - HeartbeatConfig: the rule's three thresholds
// - HeartbeatEvaluator: the rule over one HeartbeatConfig
//
// [POS]
// Asked by the host after each run; not part of the review package's exports.
#pragma once

#include <memory>

namespace orvo_agent_harness::agent::skills::evolution::review {

// The thresholds of the rule; a plain mutable record, not validated (any
// integers are taken, also a ceiling below a minimum).
struct HeartbeatConfig {
  // Fewest tool calls of a deep interaction; the short-command threshold is
  // the larger of 4 and this + 2.
  int min_tool_calls = 2;
  // Fewest characters of the request of a deep interaction; a shorter
  // request is a short command.
  int min_expression_length = 50;
  // Ceiling: a run with more tool calls than this is not reviewed.
  int max_tool_calls = 50;
};

class HeartbeatEvaluator {
 public:
  // Decides with `config` itself (shared, not copied: a later change to its
  // fields counts at the next decision); with null, with a fresh record of
  // the defaults.
  explicit HeartbeatEvaluator(std::shared_ptr<HeartbeatConfig> config = nullptr);

  // The decision for one finished run, reading `config` anew at each call;
  // the first rule that applies answers:
  //   1. tool_call_count > max_tool_calls: false; info
  //      "Heartbeat suppressed: task too complex (tool_calls=%d > %d)".
  //   2. tool_call_count >= min_tool_calls and user_expression_length >=
  //      min_expression_length: true; info
  //      "Heartbeat triggered (Deep Interaction): expression_length=%d, tool_calls=%d".
  //   3. user_expression_length < min_expression_length and tool_call_count
  //      >= max(4, min_tool_calls + 2): true; info
  //      "Heartbeat triggered (Short command, high complexity): expression_length=%d, tool_calls=%d".
  //   4. otherwise false; debug
  //      "Heartbeat NOT triggered: expression_length=%d (min=%d), tool_calls=%d (min=%d)".
  // No input is refused and nothing raises.
  bool should_trigger_review(int tool_call_count, int user_expression_length) const;

  // The record the evaluator decides with; never null after construction.
  std::shared_ptr<HeartbeatConfig> config;
};

}  // namespace orvo_agent_harness::agent::skills::evolution::review
