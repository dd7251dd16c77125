// Memory subsumption: retires older semantic and procedural memories that a
// larger new piece of knowledge (a new skill's code, a wiki document) fully
// covers, and restores them on request.
//
// The finder searches the memories that the new knowledge brings up and has
// the chat model judge each one; the host hands the IDs judged subsumed to
// apply, which marks them ("status" = "subsumed" in the metadata) and
// disables them, or deletes them for good when they are of another kind.
// Undo removes the marker and activates the memory again. Nothing is kept
// between calls and the operations never chain each other (but for the
// finder's use of the judge).
//
// Takes from other modules: the host's MemoryManager (every memory access)
// and a chat model client with structured output; both belong to the host
// and must outlive every call. Logs under
// "orvo_agent_harness.toolkits.memory.strategies.subsumption".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/model.hpp"
#include "orvo_agent_harness/toolkits/memory/manager.hpp"
#include "runtime/task.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::toolkits::memory::strategies {

// The judge's demanded answer. Validated: both fields are required.
struct SubsumptionResult {
  bool subsumed = false;  // "True if the old memory is completely subsumed by the new knowledge."
  std::string reason;     // "Detailed reasoning for the decision."

  // The answer schema: title, the two properties with their titles, types
  // and descriptions, and both as required.
  static support::Value json_schema();
  // Reads an answer object: "subsumed" must be a boolean and "reason" a
  // text; unknown keys are ignored. Raises support::ValidationError naming
  // the field ("SubsumptionResult.reason: field required").
  static SubsumptionResult from_json(const support::Value& answer);
};

// The metadata marker of a retired memory: key and value.
inline constexpr std::string_view SUBSUMED_STATUS_KEY = "status";
inline constexpr std::string_view SUBSUMED_STATUS_VALUE = "subsumed";

// The judge's prompt (17 lines, each ended by a line feed) with the
// placeholders "{memory_id}", "{memory_content}" and "{new_knowledge}".
extern const std::string_view JUDGE_PROMPT;

// JUDGE_PROMPT with its three placeholders replaced by name in one pass:
// each value goes in whole, and placeholder-like text inside a value stays.
std::string _fill_judge_prompt(std::string_view memory_id, std::string_view memory_content,
                               std::string_view new_knowledge);

// Asks `llm` (structured output, one human message holding the filled
// prompt) whether the old memory is subsumed; gives (subsumed, reason).
// Every ordinary error, from getting the structured client to reading the
// answer, is logged as the warning "Failed to judge subsumption for memory
// %s: %s" and gives (false, "Error: <error text>"). A null `llm` counts as
// such an error. Cancellation passes.
runtime::Task<std::pair<bool, std::string>> judge_subsumption(std::string memory_id, std::string memory_content,
                                                              std::string new_knowledge, chat::BaseChatModel* llm);

// The IDs of the memories that `new_knowledge` subsumes, in search order:
// searches up to `max_candidates` semantic and procedural memories, skips
// vanished ones and those already marked, and judges the rest one after
// another. Logs the start (info), "No candidate memories found for
// subsumption." (debug) and each verdict (info " Memory %s subsumed by new
// knowledge. Reason: %s", debug "Memory %s NOT subsumed. Reason: %s").
// No guard of its own: an error of the search or a fetch, or a metadata that
// is not a mapping (support::TypeError), ends the call. A null `manager`
// raises std::invalid_argument (so for apply and undo, before any work).
runtime::Task<std::vector<std::string>> find_subsumed_memories(MemoryManager* manager, std::string new_knowledge,
                                                               chat::BaseChatModel* llm, int max_candidates = 5);

// Retires the memories, each under its own guard, in order: marks the
// metadata, then disables a semantic or procedural memory
// (update_memory metadata + status DISABLED) or deletes a memory of another
// kind from its scope's primary namespace. Gives how many writes returned
// without an error; a missing memory is skipped silently; a failing one is
// logged as the error "Failed to apply subsumption to memory %s: %s".
// Duplicates and already marked memories are written and counted again.
runtime::Task<int> apply_subsumption(MemoryManager* manager, std::vector<std::string> memory_ids);

// Restores marked semantic and procedural memories, each under its own
// guard: removes the "status" key and activates the memory (update_memory
// metadata + status ACTIVE). Gives how many were restored; unmarked,
// missing and other-kind memories are not written and not counted; a
// failing one is logged as the error "Failed to undo subsumption for memory
// %s: %s".
runtime::Task<int> undo_subsumption(MemoryManager* manager, std::vector<std::string> memory_ids);

}  // namespace orvo_agent_harness::toolkits::memory::strategies
