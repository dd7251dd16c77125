// Stand-in for the host's prompt-cache break detector (module
// orvo_agent_harness.agent.context_management.infra.cache_break_detector).
// It watches the provider's cache hits; a compaction that replaced the
// message list breaks the cached prefix on purpose, so the processors tell
// it, and the next drop in cache hits is not reported as an accident.
#pragma once

#include <cstdint>
#include <memory>

namespace orvo_agent_harness::agent::context_management::infra {

class CacheBreakDetector {
 public:
  virtual ~CacheBreakDetector();
  // Records that a compaction just replaced the history. Never throws.
  virtual void notify_compaction();
  // How many compactions were notified so far.
  std::int64_t compaction_count() const { return compaction_count_; }

 private:
  std::int64_t compaction_count_ = 0;
};

// The process's detector, or null when the host installed none.
std::shared_ptr<CacheBreakDetector> get_cache_break_detector();

// Installs `detector` (null removes it) and gives back the previous one.
// Call it while no processor runs.
std::shared_ptr<CacheBreakDetector> set_cache_break_detector(std::shared_ptr<CacheBreakDetector> detector);

}  // namespace orvo_agent_harness::agent::context_management::infra
