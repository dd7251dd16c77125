// The main roads of the system as the host drives them, over sample input.
// Each road prints what it did and returns false when something went wrong.
#pragma once

#include <string>

namespace orvo_host {

// One model call's context pipeline over each sample conversation: the filter
// stage (reasoning blocks, then media) on a conversation whose assistant
// turns carry provider reasoning fields and whose tool results carry images,
// for a model without vision; then tool-output compression for a small
// window, a requested recap (the deterministic summary, as no model client is
// configured), and the check of the host's prompt-cache breakpoints. Prints
// each run's summary goal and completed actions. A run that fails (a file
// that cannot be read or parsed, a summary without the run's goal) is
// reported as "FAILED <file>: <reason>" and the other runs go on.
bool run_context_road(const std::string& data_dir);

// One skill's evolution: usage recorded in a fresh store, a due scan of the
// health monitor, model confirmation, the engine's patch and the proposal
// with its diff.
bool run_skill_road();

// The long-term memory: new knowledge retires the memories it subsumes (and
// the retirement is taken back), then the consolidation loop runs two hourly
// maintenance cycles on the paused clock and one on demand.
bool run_memory_road();

}  // namespace orvo_host
