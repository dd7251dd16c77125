// The integration facade's library. It holds no code of its own; it is linked
// against the host's evolution integration, so loading it loads that module
// (and fails, as that load fails, when the module is missing).
#include "orvo_agent_harness/agent/skills/evolution/integration.hpp"

namespace orvo_agent_harness::agent::skills::evolution {
namespace {

// A reference to the host module, so the link keeps it as a needed library.
[[maybe_unused]] EvolutionIntegration& (*const kHostAccessor)() = &get_global_evolution_integration;

}  // namespace
}  // namespace orvo_agent_harness::agent::skills::evolution
