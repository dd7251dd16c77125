// The process-wide model capability learner.
#include "orvo_agent_harness/toolkits/llms/capability_learner.hpp"

namespace orvo_agent_harness::toolkits::llms {
namespace {

// The installed learner and the mutex that guards swapping and lazily creating it; reached only
// through installed().
struct Installed {
  std::mutex mutex;
  std::shared_ptr<ModelCapabilityLearner> learner;
};

// A function-local static is built on first call with thread-safe initialization, so no
// static-initialization order matters here.
Installed& installed() {
  static Installed state;
  return state;
}

}  // namespace

ModelCapabilityLearner::~ModelCapabilityLearner() = default;

support::Value ModelCapabilityLearner::get(const std::string& model_name, const std::string& capability,
                                           support::Value default_value) const {
  std::lock_guard lock(mutex_);
  auto found = learned_.find({model_name, capability});
  // A miss hands back the caller's default, moved; a hit copies the stored value while the lock is
  // held.
  return found == learned_.end() ? std::move(default_value) : found->second;
}

void ModelCapabilityLearner::learn(const std::string& model_name, const std::string& capability,
                                   support::Value value) {
  std::lock_guard lock(mutex_);
  learned_[{model_name, capability}] = std::move(value);
}

std::shared_ptr<ModelCapabilityLearner> get_capability_learner() {
  Installed& state = installed();
  std::lock_guard lock(state.mutex);
  // Created under the lock, so racing first callers share one learner; after a null was installed
  // this makes a fresh one.
  if (!state.learner) state.learner = std::make_shared<ModelCapabilityLearner>();
  return state.learner;
}

void set_capability_learner_for_testing(std::shared_ptr<ModelCapabilityLearner> learner) {
  Installed& state = installed();
  std::lock_guard lock(state.mutex);
  state.learner = std::move(learner);
}

}  // namespace orvo_agent_harness::toolkits::llms
