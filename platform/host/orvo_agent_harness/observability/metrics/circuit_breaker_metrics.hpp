// Stand-in for the host's circuit-breaker metrics (module
// orvo_agent_harness.observability.metrics.circuit_breaker_metrics): a gauge
// of each breaker's state and a counter of its failures, both labelled.
//
// As in the host's metrics client, `labels` with a value for every label name
// gives the child of that label set, whose `set` (gauge) or `inc` (counter)
// records a value. Tests read the values back with `value` and start from
// zero with `clear`. Every operation is safe from several threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvo_agent_harness::observability::metrics {

using LabelValues = std::map<std::string, std::string>;

// A metric with a fixed list of label names; one value per label set.
class LabelledMetric {
 public:
  LabelledMetric(std::string name, std::vector<std::string> label_names);
  LabelledMetric(const LabelledMetric&) = delete;
  LabelledMetric& operator=(const LabelledMetric&) = delete;

  const std::string& name() const { return name_; }
  // The value recorded for `labels`, or nullopt when none was recorded.
  std::optional<double> value(const LabelValues& labels) const;
  // Forgets every recorded value (tests).
  void clear();

 protected:
  // Raises std::invalid_argument("Incorrect label names") when the names of
  // `labels` are not exactly the metric's label names.
  void check_labels(const LabelValues& labels) const;
  void apply(const LabelValues& labels, bool add, double amount);

 private:
  std::string name_;
  std::vector<std::string> label_names_;
  mutable std::mutex mutex_;
  std::map<LabelValues, double> values_;
};

class Gauge : public LabelledMetric {
 public:
  class Child {
   public:
    // Records `v` as the gauge's value for the child's label set.
    void set(double v);

   private:
    friend class Gauge;
    Child(Gauge* gauge, LabelValues labels) : gauge_(gauge), labels_(std::move(labels)) {}
    Gauge* gauge_;
    LabelValues labels_;
  };
  using LabelledMetric::LabelledMetric;
  // The child of `labels`; raises std::invalid_argument for wrong label names.
  Child labels(LabelValues labels);
};

class Counter : public LabelledMetric {
 public:
  class Child {
   public:
    // Adds `amount` (default 1) to the count of the child's label set;
    // raises std::invalid_argument for a negative amount.
    void inc(double amount = 1.0);

   private:
    friend class Counter;
    Child(Counter* counter, LabelValues labels) : counter_(counter), labels_(std::move(labels)) {}
    Counter* counter_;
    LabelValues labels_;
  };
  using LabelledMetric::LabelledMetric;
  // The child of `labels`; raises std::invalid_argument for wrong label names.
  Child labels(LabelValues labels);
};

// The state of each circuit breaker (label "component"): 0 closed, 1 half
// open, 2 open.
extern Gauge circuit_breaker_state;
// Failures seen by each breaker (labels "component" and "error_type").
extern Counter circuit_breaker_failures_total;

}  // namespace orvo_agent_harness::observability::metrics
