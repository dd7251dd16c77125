// Memory pattern mining: finds behavioural patterns that recur across the
// memory system's consolidation cycles, records them and proposes the strong
// ones as procedural rules.
//
// One run (`run_pattern_mining`) asks the maturity gate, lists the user's
// recent semantic and episodic memories, stops early when their IDs are those
// of the last completed run, gathers the insights of past maintenance cycles
// and the knowledge graph's claims, asks the chat model for patterns as one
// structured answer, keeps the confident ones, records them as a
// "pattern_mining" episodic event, queues established, confident and
// actionable ones as procedural rules through the manager's approval path,
// and stamps the profile with the run's time and memory-set hash.
//
// Takes from other modules: the host's MemoryManager (every memory access)
// and a chat model client with structured output; both belong to the host
// and must outlive every call. Logs under
// "orvo_agent_harness.toolkits.memory.strategies.pattern_mining".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/model.hpp"
#include "orvo_agent_harness/toolkits/memory/manager.hpp"
#include "orvo_agent_harness/toolkits/memory/types.hpp"
#include "runtime/task.hpp"
#include "support/isotime.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::toolkits::memory::strategies {

// Profile keys of the manager (values are texts).
inline constexpr std::string_view PROFILE_KEY_LAST_PATTERN_MINING = "_system.last_pattern_mining_at";
inline constexpr std::string_view PROFILE_KEY_CONSOLIDATION_COUNT = "_system.consolidation_count";
inline constexpr std::string_view PROFILE_KEY_MEMORY_SET_HASH = "_system.pattern_mining_memory_hash";
// The gate: at least this many semantic plus episodic memories, and at least
// this many consolidation cycles counted.
inline constexpr int MIN_MEMORY_COUNT = 50;
inline constexpr int MIN_CONSOLIDATION_COUNT = 3;
// Least confidence of a pattern promoted to a procedural rule (inclusive).
inline constexpr double RULE_PROMOTION_MIN_CONFIDENCE = 0.8;
// The pattern analyst's instructions: the system message of the model call.
extern const std::string_view SYSTEM_PROMPT;

// How stable a pattern is over time; `value` gives its text.
enum class PatternDurability { EMERGING, ESTABLISHED, DECLINING };
std::string value(PatternDurability durability);
// The member whose text is `text`. Raises support::ValidationError for any
// other text.
PatternDurability pattern_durability(std::string_view text);

// A single behavioral or knowledge pattern found across memory cycles.
// Validated: `confidence` must lie in 0.0..1.0.
struct DiscoveredPattern {
  std::string title;             // required; "< 60 chars" is only asked of the model
  std::string description;       // required
  std::string evidence_summary;  // required
  PatternDurability durability = PatternDurability::EMERGING;
  double confidence = 0.7;
  std::string actionable_suggestion;

  // Raises support::ValidationError when `confidence` is outside 0.0..1.0
  // (NaN included).
  void validate() const;
  // The six fields by name, in declaration order; durability as its text.
  support::Value to_dict() const;
  // The answer schema of this record: title, description, properties with
  // their descriptions, defaults, bounds and enumeration values.
  static support::Value json_schema();
  // Reads and validates an answer object. Required fields must be texts;
  // optional ones may be absent (default) but not null or of another kind;
  // unknown keys are ignored. Raises support::ValidationError naming the
  // field ("DiscoveredPattern.confidence: ...").
  static DiscoveredPattern from_json(const support::Value& answer);
};

// Structured LLM output for pattern mining: the model's whole answer.
struct PatternMiningResponse {
  std::vector<DiscoveredPattern> patterns;
  std::string meta_observation;

  // Validates every pattern.
  void validate() const;
  // The answer schema handed to the model's structured output, with
  // DiscoveredPattern and PatternDurability under "$defs".
  static support::Value json_schema();
  // Reads and validates the answer; raises support::ValidationError naming
  // the failing place ("PatternMiningResponse.patterns[1].confidence: ...").
  static PatternMiningResponse from_json(const support::Value& answer);
};

// The outcome of one run. Immutable: every field is const once built.
struct PatternReport {
  const std::vector<DiscoveredPattern> patterns{};
  const std::string meta_observation{};
  const int memory_count = 0;
  const int insight_count = 0;
  const double duration_ms = 0.0;
  const bool skipped = false;
  const std::string skip_reason{};

  // True when at least one pattern was kept.
  bool has_patterns() const { return !patterns.empty(); }
  // A new mapping: "patterns" (each pattern's to_dict), "meta_observation",
  // "memory_count", "insight_count", "duration_ms", "skipped", "skip_reason".
  support::Value to_dict() const;
};

// --- the gate, the counter and the memory-set hash ---

// Whether the memory system is mature enough for a run: profile and vector
// stores present, at least MIN_MEMORY_COUNT semantic plus episodic memories
// (a failing count adds nothing), and a stored consolidation count of at
// least MIN_CONSOLIDATION_COUNT. Raises what the profile read raises, and
// std::invalid_argument for a stored count that is not an integer.
// REQUIRES: `manager` is not null and outlives the call (so for all below).
runtime::Task<bool> should_run_pattern_mining(MemoryManager* manager);

// Adds one to the stored consolidation count ("1" on the first call). Does
// nothing without a profile store. Raises what the read or the write raises,
// and std::invalid_argument for a stored count that is not an integer (or
// lies beyond the 64-bit range; std::overflow_error when one more would):
// then nothing is written. Two overlapping calls may count once.
runtime::Task<void> increment_consolidation_count(MemoryManager* manager);

// The first 16 lower-case hex digits of the SHA-256 of the records' ids,
// sorted and joined with "|". Depends on the ids alone (duplicates count).
// Raises std::invalid_argument for a null record.
std::string _compute_memory_set_hash(const std::vector<MemoryPtr>& memories);

// --- persistence, promotion and history ---

// Writes one "pattern_mining" event summarising `patterns` and
// `meta_observation`, then queues the promotable patterns as procedural
// rules. Does nothing without a vector store. A failing event write is
// logged ("Failed to persist pattern mining event: %s") and promotion still
// runs; logs "Pattern mining: %d pattern(s) queued for ProceduralRule
// promotion" when a rule was queued.
runtime::Task<void> _persist_patterns(MemoryManager* manager, std::vector<DiscoveredPattern> patterns,
                                      std::string meta_observation);

// True for an ESTABLISHED pattern with confidence >= 0.8 and a suggestion
// that is not blank.
bool _is_promotable_to_rule(const DiscoveredPattern& pattern);

// Stores one ProceduralMemory (content=title, trigger=description,
// action=suggestion, reasoning=evidence, source AGENT_SELF, priority 10) per
// promotable pattern, in order, through the approval-aware `store`. A failed
// rule is logged and skipped. Gives the number stored; 0 without a profile
// store.
runtime::Task<int> _promote_patterns_to_rules(MemoryManager* manager, std::vector<DiscoveredPattern> patterns);

// Records `ts` (ISO-8601) as the last-run time. Nothing without a profile
// store; a failed write is logged ("Failed to update pattern mining
// timestamp: %s"), not raised.
runtime::Task<void> _update_discovery_timestamp(MemoryManager* manager, support::DateTime ts);

// The last-run time as stored (its own offset; naive when stored without),
// or none: no profile store, nothing stored, or a text that is not an
// ISO-8601 date-time. Raises what the profile read raises.
runtime::Task<std::optional<support::DateTime>> get_last_pattern_mining_at(MemoryManager* manager);

// The texts of up to `limit` "pattern_mining" events, in the vector store's
// order, without the empty ones. Empty when there is no vector store or the
// read fails (no log).
runtime::Task<std::vector<std::string>> get_recent_patterns(MemoryManager* manager, int limit = 5);

// --- the run ---

// One mining cycle; gives its report (skipped with a reason when the gate is
// closed, the memory set is unchanged or the model call failed). Guarded
// steps log a warning and go on; the gate, the sort, the hash, the stored
// hash read, the prompt, reading the answer and the persistence calls raise
// to the caller. Cancellation passes through every guard.
// When a listing failed and no memory was read, the run stops there, skipped
// with "memory listing failed: " and each failure as "<type>: <error>"
// ("; " between them): no model call, nothing written. A null `llm` is a
// failed model call ("LLM call failed: llm is required").
// REQUIRES: `manager` is not null; both outlive the call.
runtime::Task<PatternReport> run_pattern_mining(MemoryManager* manager, chat::BaseChatModel* llm);

// The contents of the search hits (at most `limit` asked for) whose memory
// carries the tag "consolidation-insight". Empty, with a warning, when the
// search or reading a hit fails.
runtime::Task<std::vector<std::string>> _collect_insights(MemoryManager* manager, int limit = 30);

// The texts of the "content" property of up to `limit` "Claim" nodes of the
// graph store, without empty ones. Empty without a graph store (no log) or,
// with a warning, when the query fails.
runtime::Task<std::vector<std::string>> _collect_claims(MemoryManager* manager, int limit = 30);

// The user prompt: the analysis date, the first 100 memories (date, kind,
// first 200 characters), the insights and the first 30 claims, then the
// closing request. Raises std::invalid_argument for a null record.
std::string _build_discovery_prompt(const std::vector<MemoryPtr>& memories, const std::vector<std::string>& insights,
                                    const std::vector<std::string>& claims, const std::string& today);

}  // namespace orvo_agent_harness::toolkits::memory::strategies
