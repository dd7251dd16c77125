/*
 * Defines EmbeddingProtocol's out-of-line virtual destructor, its only member.
 */
#include "orvo_agent_harness/toolkits/memory/protocols/embedding.hpp"

namespace orvo_agent_harness::toolkits::memory::protocols {

EmbeddingProtocol::~EmbeddingProtocol() = default;

}  // namespace orvo_agent_harness::toolkits::memory::protocols
