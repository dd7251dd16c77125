// The process-wide evolution integration of the stand-in. See integration.hpp.
#include "orvo_agent_harness/agent/skills/evolution/infra/integration.hpp"

namespace orvo_agent_harness::agent::skills::evolution::infra {

EvolutionIntegration& get_global_evolution_integration() {
  static EvolutionIntegration integration;
  return integration;
}

}  // namespace orvo_agent_harness::agent::skills::evolution::infra
