/*
 * Defines the one object behind the header's extern declaration, so every user reads the same
 * value.
 */
#include "orvo_agent_harness/agent/context_management/pipeline/processors/cache_optimizer.hpp"

namespace orvo_agent_harness::agent::context_management::pipeline::processors {

const std::int64_t ANTHROPIC_MIN_CACHEABLE_TOKENS = 1024;

}  // namespace orvo_agent_harness::agent::context_management::pipeline::processors
