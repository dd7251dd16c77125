/*
 * Tests the two global metrics: the gauge keeps the last value per label set, the counter sums per
 * label set whatever order the labels are given in, and label sets with wrong names are refused.
 * The tests share the globals, so the ones that record values clear them first.
 */
#include "orvo_agent_harness/observability/metrics/circuit_breaker_metrics.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvo_agent_harness::observability::metrics {
namespace {

TEST(CircuitBreakerMetricsTest, GaugeKeepsTheLastValuePerLabelSet) {
  circuit_breaker_state.clear();
  // Before any `set` there is no value at all, not 0.
  EXPECT_FALSE(circuit_breaker_state.value({{"component", "summarize"}}).has_value());
  circuit_breaker_state.labels({{"component", "summarize"}}).set(2);
  circuit_breaker_state.labels({{"component", "summarize"}}).set(0);
  circuit_breaker_state.labels({{"component", "other"}}).set(1);
  // "summarize" was set to 2 and then 0, so the last value, 0, remains; "other" is kept apart.
  EXPECT_EQ(circuit_breaker_state.value({{"component", "summarize"}}), 0.0);
  EXPECT_EQ(circuit_breaker_state.value({{"component", "other"}}), 1.0);
  circuit_breaker_state.clear();
  EXPECT_FALSE(circuit_breaker_state.value({{"component", "other"}}).has_value());
}

TEST(CircuitBreakerMetricsTest, CounterAddsPerLabelSet) {
  circuit_breaker_failures_total.clear();
  auto child = circuit_breaker_failures_total.labels({{"component", "summarize"}, {"error_type", "auth"}});
  child.inc();
  child.inc(2);
  // These labels are given in reverse order but name a different error_type, so they form a second
  // set with count 1.
  circuit_breaker_failures_total.labels({{"error_type", "other"}, {"component", "summarize"}}).inc();
  // The default 1 plus 2 gives 3.
  EXPECT_EQ(circuit_breaker_failures_total.value({{"component", "summarize"}, {"error_type", "auth"}}), 3.0);
  EXPECT_EQ(circuit_breaker_failures_total.value({{"component", "summarize"}, {"error_type", "other"}}), 1.0);
  // The child still refuses a negative amount after earlier increments.
  EXPECT_THROW(child.inc(-1), std::invalid_argument);
  circuit_breaker_failures_total.clear();
}

TEST(CircuitBreakerMetricsTest, WrongLabelNamesAreRefused) {
  // The empty set fails on size.
  EXPECT_THROW(circuit_breaker_state.labels({}), std::invalid_argument);
  // Has one extra name.
  EXPECT_THROW(circuit_breaker_state.labels({{"component", "a"}, {"error_type", "b"}}), std::invalid_argument);
  // Lacks "error_type".
  EXPECT_THROW(circuit_breaker_failures_total.labels({{"component", "a"}}), std::invalid_argument);
  // Has the right count but a wrong name.
  EXPECT_THROW(circuit_breaker_failures_total.labels({{"component", "a"}, {"kind", "b"}}), std::invalid_argument);
}

}  // namespace
}  // namespace orvo_agent_harness::observability::metrics
