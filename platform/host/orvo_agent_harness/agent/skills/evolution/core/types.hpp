// The host's skill evolution records: a stored skill with its lineage, usage
// metrics, traps, verification steps and environment; an execution analysis
// of one task run; and the proposal that an evolution produces.
//
// Plain structs with public fields, named as the host names them. Date-times
// are support::DateTime and survive the ISO-8601 text form unchanged
// (microseconds and the zone or its absence are kept). Lists and mappings
// that the database stores as JSON text are support::Value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/isotime.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::skills::evolution::core {

// The kind of an evolution. A member carries a fixed text value, the form
// stored in the skill database:
//   FIX                  "fix"                   repair the skill in place
//   DERIVED              "derived"               derive a new, enhanced skill
//   OPTIMIZE_DESCRIPTION "optimize_description"  rewrite only the description
// Compare members with ==; switch on member().
class EvolutionType {
 public:
  enum Member { FIX, DERIVED, OPTIMIZE_DESCRIPTION };

  constexpr EvolutionType(Member member) : member_(member) {}  // NOLINT: implicit on purpose

  // The member whose text value is `text` (exact, case counts).
  // Throws std::invalid_argument("'<text>' is not a valid EvolutionType")
  // for any other text (the text quoted as the host prints it).
  static EvolutionType from_value(std::string_view text);

  // The member's text value, e.g. "fix".
  std::string_view value() const;
  // The member's name, e.g. "FIX".
  std::string_view name() const;
  constexpr Member member() const { return member_; }

  friend constexpr bool operator==(EvolutionType a, EvolutionType b) { return a.member_ == b.member_; }

 private:
  Member member_;
};

// Where a skill version comes from.
struct SkillLineage {
  EvolutionType evolution_type = EvolutionType::FIX;
  std::int64_t version = 1;
  std::optional<std::string> parent_id;  // none for a first version
  std::string change_summary;
  std::string created_by;
  support::DateTime created_at{};
};

// Usage counters of a skill and the four rates derived from them.
//
// Rates are fractions in [0, 1]; each is 0 when its denominator is 0 and is
// clamped to [0, 1] when the counters disagree (e.g. more applications than
// selections):
//   applied_rate    = applied_count / total_selections
//   fallback_rate   = (total_selections - applied_count) / total_selections
//                     (selected but not applied)
//   completion_rate = completed_count / applied_count
//   effective_rate  = success_count / applied_count
// A value built with explicit rates (with_rates) reports those instead, so a
// caller can pose rate combinations that no counters produce. Rates are never
// stored.
struct SkillMetrics {
  struct Rates {
    double fallback = 0.0;
    double applied = 0.0;
    double completion = 0.0;
    double effective = 0.0;
  };

  std::int64_t total_selections = 0;
  std::int64_t applied_count = 0;
  std::int64_t completed_count = 0;
  std::int64_t success_count = 0;
  std::optional<support::DateTime> last_success_at;  // none before the first success
  std::optional<support::DateTime> last_failure_at;  // none before the first failure
  std::int64_t consecutive_failures = 0;
  // When set, the four rates below report these values.
  std::optional<Rates> explicit_rates;

  // Metrics with zero counters whose rates are the given values.
  static SkillMetrics with_rates(double fallback, double applied, double completion, double effective);

  double fallback_rate() const;
  double applied_rate() const;
  double completion_rate() const;
  double effective_rate() const;
};

// The environment a skill was made for. Its mapping form (to_dict) is
//   {"platform": <text>, "custom_tags": {<text>: <JSON value>, ...}}
// A skill owned by an agent holds the agent's id as custom_tags
// "scope_agent_id".
struct EnvironmentFingerprint {
  std::string platform;
  support::Value custom_tags = support::Value::object();

  // The mapping form above; keys in that order.
  support::Value to_dict() const;

  // Builds an instance from a mapping with any of the keys "platform" (text)
  // and "custom_tags" (mapping); an absent key takes its default.
  // Throws support::TypeError when `data` is not a mapping, names another
  // key, or holds a value of the wrong kind:
  //   "EnvironmentFingerprint expects a mapping, got <kind>"
  //   "EnvironmentFingerprint got an unexpected key '<key>'"
  //   "EnvironmentFingerprint.<key> must be <text|a mapping>"
  static EnvironmentFingerprint from_dict(const support::Value& data);

  // custom_tags["scope_agent_id"] when it is a text, else none.
  std::optional<std::string> scope_agent_id() const;
};

// One stored skill version.
struct SkillRecord {
  std::string skill_id;
  std::string name;
  std::string description;
  std::string content;
  std::string path;  // the skill's file; "" when it has none
  SkillLineage lineage;
  SkillMetrics metrics;
  std::vector<support::Value> traps;               // any JSON values
  std::vector<support::Value> verification_steps;  // any JSON values
  std::optional<EnvironmentFingerprint> environment;
  support::DateTime created_at{};
  support::DateTime updated_at{};
  bool is_active = true;
  bool evolution_locked = false;
};

// The post-mortem of one task run with a skill.
struct ExecutionAnalysis {
  std::string skill_id;
  std::string task_id;
  bool success = false;
  std::string error_message;
  std::string root_cause;
  std::string suggested_fix;
  std::string task_context;
  support::DateTime analyzed_at{};
};

// A reviewable change of a skill that an evolution produced. Callers that may
// have no proposal hold std::optional<EvolutionProposal>.
struct EvolutionProposal {
  std::string skill_id;
  EvolutionType evolution_type = EvolutionType::FIX;
  std::string original_content;
  std::string proposed_content;
  std::string diff;
  double score = 0.0;
  std::string reasoning;
  std::string task_context;
  std::string trajectory;
  bool is_general = false;
  std::optional<support::Value> edit_summary;  // a JSON object, or absent
  support::DateTime created_at{};
};

}  // namespace orvo_agent_harness::agent::skills::evolution::core
