// Stand-in for the host's run-time model capability learner (module
// orvo_agent_harness.toolkits.llms.capability_learner): it remembers what
// model calls taught about a model, e.g. that a model rejected media
// ("rejects_media"), so later calls can avoid the failure.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "support/value.hpp"

namespace orvo_agent_harness::toolkits::llms {

class ModelCapabilityLearner {
 public:
  virtual ~ModelCapabilityLearner();

  // What was learned about `model_name` for `capability`, or `default_value`
  // when nothing was. Thread-safe.
  virtual support::Value get(const std::string& model_name, const std::string& capability,
                             support::Value default_value) const;

  // Records `value` for `model_name` and `capability`, replacing what was
  // there. Thread-safe.
  void learn(const std::string& model_name, const std::string& capability, support::Value value);

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, support::Value> learned_;
};

// The process-wide learner, created on first use. Never null.
std::shared_ptr<ModelCapabilityLearner> get_capability_learner();

// Test seam: makes `learner` the process-wide learner; null restores a fresh
// built-in one. Call it while no other thread uses the learner.
void set_capability_learner_for_testing(std::shared_ptr<ModelCapabilityLearner> learner);

}  // namespace orvo_agent_harness::toolkits::llms
