// The cognitive package's facade. Its library depends on the consolidator
// module, so loading the package loads the consolidator.
#include "orvo_agent_harness/toolkits/memory/cognitive/cognitive.hpp"

namespace orvo_agent_harness::toolkits::memory::cognitive {

const std::array<std::string_view, 2> EXPORTS = {"CognitiveConsolidator", "ConsolidationResult"};

}  // namespace orvo_agent_harness::toolkits::memory::cognitive
