#include "orvo_agent_harness/toolkits/vector/base.hpp"

namespace orvo_agent_harness::toolkits::vector {

VectorStore::~VectorStore() = default;

}  // namespace orvo_agent_harness::toolkits::vector
