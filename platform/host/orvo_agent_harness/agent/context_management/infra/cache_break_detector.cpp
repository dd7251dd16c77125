// The process-wide cache-break detector slot.
#include "orvo_agent_harness/agent/context_management/infra/cache_break_detector.hpp"

#include <utility>

namespace orvo_agent_harness::agent::context_management::infra {
namespace {

// The function-local static starts null, so get_cache_break_detector returns null until a detector
// is installed.
std::shared_ptr<CacheBreakDetector>& slot() {
  static std::shared_ptr<CacheBreakDetector> detector;
  return detector;
}

}  // namespace

CacheBreakDetector::~CacheBreakDetector() = default;

void CacheBreakDetector::notify_compaction() { ++compaction_count_; }

std::shared_ptr<CacheBreakDetector> get_cache_break_detector() { return slot(); }

// std::exchange stores the new detector and returns the old one in one step, so a caller can put
// the old one back later.
std::shared_ptr<CacheBreakDetector> set_cache_break_detector(std::shared_ptr<CacheBreakDetector> detector) {
  return std::exchange(slot(), std::move(detector));
}

}  // namespace orvo_agent_harness::agent::context_management::infra
