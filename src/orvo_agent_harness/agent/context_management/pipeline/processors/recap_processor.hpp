// The recap processor: the summarize stage of the context pipeline. It runs
// after the session notes stage and stands in for it when session notes are
// not enabled or not ready: when the host's summarizer says the history must
// shrink and the prompt cache is cold, it replaces the history by the list
// the summarizer builds around a model-written StructuredSummary.
//
// The model summary is guarded by one process-wide circuit breaker (shared by
// every RecapProcessor and every chat): it opens after
// MAX_CONSECUTIVE_SUMMARIZE_FAILURES failures in a row, keeps the model out
// of use for a cooldown chosen by the class of the failure that opened it,
// lets one model attempt through on every second fallback call while open
// (the half-open probe), and closes by itself once the cooldown has run out.
// Without a model, while the breaker is open, and when the model call fails,
// the processor applies a deterministic summary built from the messages by
// fixed rules instead. After every summary, model-written or deterministic, a
// process-wide one-shot flag makes the next summarize decision ignore the
// token counts reported by the provider once.
//
// The breaker and the flag are module data guarded by one mutex; every
// function below that reads or writes them runs whole under it. Everything is
// logged by the logger
// "orvo_agent_harness.agent.context_management.pipeline.processors.recap_processor"
// with the tag "[Summarize]", and reported through the host's metrics
// circuit_breaker_state and circuit_breaker_failures_total (component
// "summarize").
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "chat/messages.hpp"
#include "orvo_agent_harness/agent/context_management/infra/schemas.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/base.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::context_management::pipeline::processors {

// ---- the summarize circuit breaker ------------------------------------------

// Failure count at which the breaker opens (3 or more is open).
inline constexpr int MAX_CONSECUTIVE_SUMMARIZE_FAILURES = 3;
// While open, a model attempt is let through when the fallback-call count is
// a positive multiple of this.
inline constexpr int HALF_OPEN_PROBE_INTERVAL = 2;
// Cooldowns in seconds by failure class ("transient" and any unknown class,
// "permanent", "auth").
inline constexpr int CIRCUIT_COOLDOWN_TRANSIENT = 60;
inline constexpr int CIRCUIT_COOLDOWN_PERMANENT = 600;
inline constexpr int CIRCUIT_COOLDOWN_AUTH = 1800;

// The current count of consecutive failed model summaries.
int _get_failures();

// The failure class of a summarizer error: "auth" when its lower-cased text
// holds "unauthorized", "forbidden", "invalid api key" or "authentication
// failed"; else "permanent" when it holds "model not found", "does not
// exist", "not available" or "no available channel", or when its HTTP status
// (an observability::APIStatusError's `status_code`, or when that is absent
// or 0 its response's) is 404 or 503; else "transient". Never throws.
std::string _classify_error_type(const std::exception& exc);

// Sets the failure count to `n`. At 3 or more it (re)opens the breaker: the
// open time becomes now (runtime::wall_time) and the cooldown that of
// `error_type` (1800 "auth", 600 "permanent", else 60), with the warning
// "[Summarize] Circuit breaker opened, cooldown: <s>s (type: <error_type>)".
void _set_failures(int n, const std::string& error_type = "auth");

// Counts one call answered by the deterministic fallback.
void _record_fallback_call();

// Whether the model must not be used now: false below 3 failures; with no
// open time recorded it records now and answers true; true while no more
// than the cooldown has passed since the open time. After that it recovers:
// logs "[Summarize] Circuit breaker cooldown completed (<s>s) — attempting
// auto-recovery", resets the failure count, the fallback-call count and the
// open time (the cooldown is kept), sets circuit_breaker_state to 0 and
// answers false.
bool _is_circuit_open();

// Whether the fallback-call count is positive and a multiple of
// HALF_OPEN_PROBE_INTERVAL. Does not look at the breaker's state.
bool _is_half_open_probe();

// Readers of the process-wide state, and the reset hook (tests): the reset
// puts the breaker and the one-shot flag back to their state at load (count
// 0, fallback calls 0, no open time, cooldown 1800, flag false).
int _get_fallback_calls();
std::optional<double> _get_circuit_open_time();
int _get_circuit_cooldown_seconds();
bool _get_skip_next_api_token_check();
void _reset_summarize_state_for_testing();

// ---- the recap processor -----------------------------------------------------

class RecapProcessor : public BaseProcessor {
 public:
  // Seconds since the last model activity during which the cache is hot.
  static constexpr double HOT_CACHE_WINDOW_SECONDS = 300.0;

  // Keeps `config`, or the host's DEFAULT_CONTEXT_CONFIG (read now) when it
  // is absent.
  explicit RecapProcessor(std::optional<infra::ContextConfig> config = std::nullopt);

  // "summarize".
  std::string name() const override;

  // Whether to defer for a hot prompt cache: false at or above 90% of the
  // window (`max_context_tokens`, 128000 when unset or 0), false when
  // metadata "last_activity_time" is not a number, else whether now minus
  // that time is below HOT_CACHE_WINDOW_SECONDS (a future time is hot).
  bool _should_bypass_for_hot_cache(const ProcessorContext& context, std::int64_t current_tokens) const;

  // The decision, in order: false when the context already carries a
  // structured summary; true (untagged info log) when metadata
  // "force_proactive_reset" is set; otherwise it consumes the one-shot flag,
  // asks the host's should_summarize (ignoring the provider's token counts
  // when the flag was set), defers while the cache is hot (marks
  // "compaction_debt_pending" in the metadata and in the chat's task
  // metrics) and otherwise answers true. Never suspends; errors of the host
  // services propagate.
  runtime::Task<bool> should_process(ContextPtr context) override;

  // One summary (see the file comment). Leaves the context untouched when
  // the cache-preservation check holds (logs the skip). An ordinary error of
  // the model summary is classified, counted, logged and answered by the
  // deterministic fallback, on the unchanged history; cancellation passes
  // through with the context and the breaker untouched. Errors of every
  // other step propagate.
  runtime::Task<ContextPtr> process(ContextPtr context) override;

  // Replaces the history by the protected head, one summary message built by
  // _build_deterministic_summary and the recent tail (tail budget:
  // `tail_budget_ratio`, 0.2 when absent, of the window), adds
  // `original_tokens` minus the new estimate to `tokens_saved` (also when
  // negative), sets `structured_summary`, metadata "summarize_fallback_used"
  // and, when `last_msg_db_id` is a non-empty text, `last_summarized_message_id`;
  // notifies the cache-break detector, sets the one-shot flag and logs
  // "[Summarize] deterministic fallback applied | goal: <50 chars>... | saved:
  // <n> tokens". Gives back `context`. Never suspends; errors of the host
  // services propagate and what was done before them stays done.
  ContextPtr _apply_deterministic_fallback(ContextPtr context, std::int64_t original_tokens,
                                           const support::Value& last_msg_db_id);

  const infra::ContextConfig config;
};

// The focus topic: metadata "compression_intent" -> "user_goal_hint" with
// white space removed at both ends, when the intent is an object and the
// hint a text; the empty text otherwise. Raises support::TypeError when
// `metadata` is not an object.
std::string _extract_focus_topic(const support::Value& metadata);

// A summary built without a model from `messages`: the newest user text (cut
// to 300 characters plus "…") behind the marker "[Deterministic fallback —
// verify via files/commands] " as goal, also as active task; the newest
// non-empty assistant text (cut to 120) as last action; the first 10 distinct
// "tool: identifier" entries of the "COMPACTED: tool(identifier)" markers of
// all messages as completed actions; the first 20 paths the chat's artifact
// tracker reports as created or modified (sorted; empty without a chat id or
// tracker, or on an ordinary error of the tracker, which is not logged); and
// metadata "context_snapshot_path" when it is a non-empty text. Content that
// is not text is read in its printed form. Changes nothing. Raises
// support::TypeError when `metadata` is not an object.
infra::StructuredSummary _build_deterministic_summary(const chat::Messages& messages,
                                                      const support::Value& metadata,
                                                      const std::optional<std::string>& chat_id = std::nullopt);

}  // namespace orvo_agent_harness::agent::context_management::pipeline::processors
