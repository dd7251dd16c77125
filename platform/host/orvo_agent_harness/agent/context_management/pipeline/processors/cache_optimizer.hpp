// Stand-in for the host's prompt-cache optimizer (module
// orvo_agent_harness.agent.context_management.pipeline.processors.cache_optimizer),
// reduced to the constant its neighbours take from it.
#pragma once

#include <cstdint>

namespace orvo_agent_harness::agent::context_management::pipeline::processors {

// The fewest tokens Anthropic caches between two prompt-cache breakpoints:
// 1024.
extern const std::int64_t ANTHROPIC_MIN_CACHEABLE_TOKENS;

}  // namespace orvo_agent_harness::agent::context_management::pipeline::processors
