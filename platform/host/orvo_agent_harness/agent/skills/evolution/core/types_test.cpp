/*
 * Tests the text and mapping forms of the evolution records and the metric rates. EvolutionType
 * values must round-trip through from_value and reject unknown text. SkillMetrics rates are
 * checked against a table of counter cases plus one explicit-rates case. EnvironmentFingerprint's
 * mapping form must round-trip, and malformed input must be refused with exact TypeError texts.
 */
#include "orvo_agent_harness/agent/skills/evolution/core/types.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/errors.hpp"

namespace orvo_agent_harness::agent::skills::evolution::core {
namespace {

TEST(EvolutionType, TextValuesRoundTripAndUnknownTextFails) {
  for (EvolutionType t : {EvolutionType(EvolutionType::FIX), EvolutionType(EvolutionType::DERIVED),
                          EvolutionType(EvolutionType::OPTIMIZE_DESCRIPTION)}) {
    EXPECT_EQ(EvolutionType::from_value(t.value()), t);
  }
  EXPECT_EQ(EvolutionType(EvolutionType::FIX).value(), "fix");
  EXPECT_EQ(EvolutionType(EvolutionType::DERIVED).name(), "DERIVED");
  try {
    // A member's name is not its value, so from_value refuses it and the message quotes the text.
    EvolutionType::from_value("FIX");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "'FIX' is not a valid EvolutionType");
  }
}

TEST(SkillMetrics, RatesAreFractionsOfTheCountersOrExplicit) {
  struct Case {
    SkillMetrics m;
    double fallback, applied, completion, effective;
  };
  auto counters = [](std::int64_t sel, std::int64_t app, std::int64_t comp, std::int64_t succ) {
    SkillMetrics m;
    m.total_selections = sel;
    m.applied_count = app;
    m.completed_count = comp;
    m.success_count = succ;
    return m;
  };
  // In the second case, 10 selections with 4 applied give applied 0.4 and fallback 6/10, while
  // completion 2/4 and effective 1/4 divide by applied_count. In the fourth case, 2 selections
  // against 5 applied would give 2.5 and -1.5, clamped to 1 and 0; completion 9/5 also clamps to
  // 1.
  const Case cases[] = {
      {counters(0, 0, 0, 0), 0.0, 0.0, 0.0, 0.0},          // no denominators
      {counters(10, 4, 2, 1), 0.6, 0.4, 0.5, 0.25},        // plain fractions
      {counters(5, 0, 0, 0), 1.0, 0.0, 0.0, 0.0},          // selected, never applied
      {counters(2, 5, 9, 9), 0.0, 1.0, 1.0, 1.0},          // inconsistent counters clamp to [0, 1]
      {SkillMetrics::with_rates(0.5, 0.31, 0.49, 0.9), 0.5, 0.31, 0.49, 0.9},  // independent rates
  };
  for (const auto& c : cases) {
    // EXPECT_DOUBLE_EQ tolerates rounding in quotients such as 6.0 / 10.0.
    EXPECT_DOUBLE_EQ(c.m.fallback_rate(), c.fallback);
    EXPECT_DOUBLE_EQ(c.m.applied_rate(), c.applied);
    EXPECT_DOUBLE_EQ(c.m.completion_rate(), c.completion);
    EXPECT_DOUBLE_EQ(c.m.effective_rate(), c.effective);
  }
}

TEST(EnvironmentFingerprint, MappingFormRoundTrips) {
  EnvironmentFingerprint env;
  env.platform = "linux";
  env.custom_tags = {{"scope_agent_id", "agent-1"}, {"team", "é"}};
  const support::Value dict = env.to_dict();
  // The dump shows platform before custom_tags, the order to_dict writes, and the non-ASCII tag
  // text comes through unchanged.
  EXPECT_EQ(dict.dump(), R"({"platform":"linux","custom_tags":{"scope_agent_id":"agent-1","team":"é"}})");
  const EnvironmentFingerprint back = EnvironmentFingerprint::from_dict(dict);
  EXPECT_EQ(back.platform, "linux");
  EXPECT_EQ(back.custom_tags, env.custom_tags);
  EXPECT_EQ(back.scope_agent_id(), "agent-1");
  // An empty mapping gives the defaults, which hold no scope_agent_id.
  EXPECT_EQ(EnvironmentFingerprint::from_dict(support::Value::object()).scope_agent_id(), std::nullopt);
}

TEST(EnvironmentFingerprint, RefusesMappingsOfTheWrongShape) {
  struct Case {
    support::Value data;
    const char* text;
  };
  // Each case fails at a different check: the kind of the whole value, an unknown key, or the kind
  // of a known key's value.
  const Case cases[] = {
      {support::Value::array({1}), "EnvironmentFingerprint expects a mapping, got list"},
      {support::Value("x"), "EnvironmentFingerprint expects a mapping, got str"},
      {{{"os", "linux"}}, "EnvironmentFingerprint got an unexpected key 'os'"},
      {{{"platform", 3}}, "EnvironmentFingerprint.platform must be text"},
      {{{"custom_tags", "a"}}, "EnvironmentFingerprint.custom_tags must be a mapping"},
  };
  for (const auto& c : cases) {
    try {
      EnvironmentFingerprint::from_dict(c.data);
      ADD_FAILURE() << c.text;
    } catch (const support::TypeError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

}  // namespace
}  // namespace orvo_agent_harness::agent::skills::evolution::core
