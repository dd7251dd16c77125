// The host's skill evolution records: enumeration texts, derived rates and
// the environment's mapping form.
#include "orvo_agent_harness/agent/skills/evolution/core/types.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "support/errors.hpp"

namespace orvo_agent_harness::agent::skills::evolution::core {
namespace {

struct MemberText {
  EvolutionType::Member member;
  std::string_view name;
  std::string_view value;
};

// One table serves both directions: from_value scans it by text, while value() and name() scan it
// by member.
constexpr std::array<MemberText, 3> kMembers{{
    {EvolutionType::FIX, "FIX", "fix"},
    {EvolutionType::DERIVED, "DERIVED", "derived"},
    {EvolutionType::OPTIMIZE_DESCRIPTION, "OPTIMIZE_DESCRIPTION", "optimize_description"},
}};

// The throw is reached only for a Member value that is not in the table, such as one made by a
// cast.
const MemberText& entry(EvolutionType::Member member) {
  for (const auto& m : kMembers) {
    if (m.member == member) return m;
  }
  throw std::logic_error("EvolutionType member out of range");
}

// numerator / denominator in [0, 1]; 0 when the denominator is not positive.
double fraction(std::int64_t numerator, std::int64_t denominator) {
  if (denominator <= 0) return 0.0;
  // Clamping covers counters that disagree: 5 applied of 2 selections gives 2.5, reported as 1.
  double r = static_cast<double>(numerator) / static_cast<double>(denominator);
  return std::clamp(r, 0.0, 1.0);
}

// These names appear in from_dict's TypeError text. The checks run so that a boolean is not
// reported as a number, and an integer beyond the normal range (is_big_integer) still reads as
// int. Anything that matches no check is reported as bytes.
std::string kind_of(const support::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer() || support::is_big_integer(v)) return "int";
  if (v.is_number()) return "float";
  if (v.is_string()) return "str";
  if (v.is_array()) return "list";
  if (v.is_object()) return "dict";
  return "bytes";
}

}  // namespace

EvolutionType EvolutionType::from_value(std::string_view text) {
  for (const auto& m : kMembers) {
    if (m.value == text) return m.member;
  }
  // The match is exact, so the name "FIX" is refused and only "fix" is accepted.
  throw std::invalid_argument(support::py_str_repr(text) + " is not a valid EvolutionType");
}

std::string_view EvolutionType::value() const { return entry(member_).value; }
std::string_view EvolutionType::name() const { return entry(member_).name; }

// The counters stay zero, and explicit_rates takes over all four rate getters.
SkillMetrics SkillMetrics::with_rates(double fallback, double applied, double completion, double effective) {
  SkillMetrics m;
  m.explicit_rates = Rates{fallback, applied, completion, effective};
  return m;
}

double SkillMetrics::fallback_rate() const {
  if (explicit_rates) return explicit_rates->fallback;
  // This counts selections that were not applied: 10 selections with 4 applied gives 6/10 = 0.6. A
  // negative difference clamps to 0.
  return fraction(total_selections - applied_count, total_selections);
}

double SkillMetrics::applied_rate() const {
  if (explicit_rates) return explicit_rates->applied;
  return fraction(applied_count, total_selections);
}

double SkillMetrics::completion_rate() const {
  if (explicit_rates) return explicit_rates->completion;
  // Completion and effective share applied_count as their denominator, so a skill that was never
  // applied reports 0 for both.
  return fraction(completed_count, applied_count);
}

double SkillMetrics::effective_rate() const {
  if (explicit_rates) return explicit_rates->effective;
  return fraction(success_count, applied_count);
}

support::Value EnvironmentFingerprint::to_dict() const {
  support::Value out = support::Value::object();
  out["platform"] = platform;
  // A custom_tags that is not an object is written as an empty object, so the mapping form always
  // holds a mapping there.
  out["custom_tags"] = custom_tags.is_object() ? custom_tags : support::Value::object();
  return out;
}

EnvironmentFingerprint EnvironmentFingerprint::from_dict(const support::Value& data) {
  if (!data.is_object()) {
    throw support::TypeError("EnvironmentFingerprint expects a mapping, got " + kind_of(data));
  }
  EnvironmentFingerprint env;
  // Keys are checked one by one, and an absent key keeps its default. The first bad key or value
  // stops the build with a TypeError.
  for (const auto& [key, value] : data.items()) {
    if (key == "platform") {
      if (!value.is_string()) throw support::TypeError("EnvironmentFingerprint.platform must be text");
      env.platform = value.get<std::string>();
    } else if (key == "custom_tags") {
      if (!value.is_object()) throw support::TypeError("EnvironmentFingerprint.custom_tags must be a mapping");
      env.custom_tags = value;
    } else {
      throw support::TypeError("EnvironmentFingerprint got an unexpected key " + support::py_str_repr(key));
    }
  }
  return env;
}

std::optional<std::string> EnvironmentFingerprint::scope_agent_id() const {
  if (!custom_tags.is_object()) return std::nullopt;
  auto it = custom_tags.find("scope_agent_id");
  // A scope_agent_id that is not text is treated like an absent one.
  if (it == custom_tags.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace orvo_agent_harness::agent::skills::evolution::core
