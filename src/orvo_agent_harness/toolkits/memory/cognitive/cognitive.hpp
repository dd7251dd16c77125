// Cognitive memory consolidation layer.
//
// The package orvo_agent_harness.toolkits.memory.cognitive: loading it loads
// the consolidator module, whose two names it passes through unchanged. The
// package defines nothing of its own beyond its export list.
//
// [INPUT]
// - cognitive.consolidator::CognitiveConsolidator, ConsolidationResult
//   (the periodic adapter over the manager's maintenance cycle)
//
// [OUTPUT]
// - CognitiveConsolidator, ConsolidationResult
// - EXPORTS: the export list, exactly these two names in this order
#pragma once

#include <array>
#include <string_view>

#include "orvo_agent_harness/toolkits/memory/cognitive/consolidator.hpp"

namespace orvo_agent_harness::toolkits::memory::cognitive {

// The package's export list: "CognitiveConsolidator", "ConsolidationResult".
extern const std::array<std::string_view, 2> EXPORTS;

}  // namespace orvo_agent_harness::toolkits::memory::cognitive
