// The host's embedding interface (stand-in). The skill store only holds one
// for its vector-sync mixin and never calls it.
#pragma once

namespace orvo_agent_harness::toolkits::memory::protocols {

class EmbeddingProtocol {
 public:
  virtual ~EmbeddingProtocol();
};

}  // namespace orvo_agent_harness::toolkits::memory::protocols
