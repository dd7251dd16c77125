// The evolution package's integration facade: the host's evolution
// integration, reachable under the package's own path.
//
// Defines nothing of its own. Both names are the host module's very
// entities (using-declarations), not wrappers or copies.
//
// [INPUT]
// - agent.skills.evolution.infra.integration::EvolutionIntegration (POS: the host's evolution integration)
// - agent.skills.evolution.infra.integration::get_global_evolution_integration (POS: the host's evolution integration)
//
// [OUTPUT]
// - EvolutionIntegration: the host's EvolutionIntegration, unchanged
// - get_global_evolution_integration: the host's get_global_evolution_integration, unchanged
//
// [POS]
// The evolution package's entry point to the host's evolution integration.
#pragma once

#include "orvo_agent_harness/agent/skills/evolution/infra/integration.hpp"

namespace orvo_agent_harness::agent::skills::evolution {

using infra::EvolutionIntegration;
using infra::get_global_evolution_integration;

}  // namespace orvo_agent_harness::agent::skills::evolution
