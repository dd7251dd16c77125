// The host's vector store interface (stand-in). The skill store only holds
// one for its vector-sync mixin and never calls it.
#pragma once

namespace orvo_agent_harness::toolkits::vector {

class VectorStore {
 public:
  virtual ~VectorStore();
};

}  // namespace orvo_agent_harness::toolkits::vector
