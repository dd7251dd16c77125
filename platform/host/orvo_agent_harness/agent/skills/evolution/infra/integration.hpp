// Stand-in of the host's evolution integration: the object through which the
// host wires its skill-evolution side, and the accessor of the process-wide
// instance. The host owns what the integration does; the system only
// re-exports these two names (the facade agent.skills.evolution.integration).
#pragma once

namespace orvo_agent_harness::agent::skills::evolution::infra {

// The host's evolution integration. The stand-in carries no behaviour.
class EvolutionIntegration {
 public:
  EvolutionIntegration() = default;
  EvolutionIntegration(const EvolutionIntegration&) = delete;
  EvolutionIntegration& operator=(const EvolutionIntegration&) = delete;
};

// The process-wide integration, made on the first call (not at load); every
// call returns the same object. Raises nothing.
EvolutionIntegration& get_global_evolution_integration();

}  // namespace orvo_agent_harness::agent::skills::evolution::infra
