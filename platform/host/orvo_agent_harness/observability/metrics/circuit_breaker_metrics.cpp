// The circuit-breaker metrics: values kept in memory per label set.
#include "orvo_agent_harness/observability/metrics/circuit_breaker_metrics.hpp"

#include <stdexcept>
#include <utility>

namespace orvo_agent_harness::observability::metrics {

// Each `labels` call on this gauge must name exactly the one label "component".
Gauge circuit_breaker_state("circuit_breaker_state", {"component"});
Counter circuit_breaker_failures_total("circuit_breaker_failures_total", {"component", "error_type"});

LabelledMetric::LabelledMetric(std::string name, std::vector<std::string> label_names)
    : name_(std::move(name)), label_names_(std::move(label_names)) {}

std::optional<double> LabelledMetric::value(const LabelValues& labels) const {
  std::lock_guard<std::mutex> guard(mutex_);
  // The key is the whole label map; `std::map` keeps it sorted by name, so the order in which
  // labels were given does not matter.
  auto found = values_.find(labels);
  // A label set that was never recorded gives nullopt, which differs from a recorded 0.
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void LabelledMetric::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  values_.clear();
}

void LabelledMetric::check_labels(const LabelValues& labels) const {
  // Equal size together with every own name present means exactly the metric's names. For example,
  // {"component", "kind"} passes the size test against two names but fails on "error_type".
  bool same = labels.size() == label_names_.size();
  for (const std::string& label : label_names_) same = same && labels.count(label) == 1;
  if (!same) throw std::invalid_argument("Incorrect label names");
}

void LabelledMetric::apply(const LabelValues& labels, bool add, double amount) {
  std::lock_guard<std::mutex> guard(mutex_);
  // `operator[]` inserts 0.0 for a new label set, so a first `inc(2)` records 2.
  double& slot = values_[labels];
  // The lock covers the whole read-modify-write, so concurrent increments cannot lose one another.
  slot = add ? slot + amount : amount;
}

Gauge::Child Gauge::labels(LabelValues labels) {
  // The names are checked here, so a wrong set fails at `labels` and no child with bad labels
  // exists.
  check_labels(labels);
  return Child(this, std::move(labels));
}

// The child keeps a plain pointer, so the gauge must outlive it, as these globals do.
void Gauge::Child::set(double v) { gauge_->apply(labels_, false, v); }

Counter::Child Counter::labels(LabelValues labels) {
  check_labels(labels);
  return Child(this, std::move(labels));
}

void Counter::Child::inc(double amount) {
  // The check comes before `apply`, so a refused amount records nothing; zero is accepted.
  if (amount < 0) throw std::invalid_argument("Counters can only be incremented by non-negative amounts.");
  counter_->apply(labels_, true, amount);
}

}  // namespace orvo_agent_harness::observability::metrics
