// Memory pattern mining: records, gate, persistence and the mining run.
#include "orvo_agent_harness/toolkits/memory/strategies/pattern_mining.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "chat/messages.hpp"
#include "support/errors.hpp"
#include "support/hash.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"

namespace orvo_agent_harness::toolkits::memory::strategies {

// The pattern analyst's instructions (20 lines, each ended by a line feed).
const std::string_view SYSTEM_PROMPT =
    "You are a behavioral pattern analyst. Given a user's accumulated memories, consolidation insights, and "
    "knowledge claims, identify cross-cycle behavioral patterns the user may not be aware of.\n"
    "\n"
    "Focus on:\n"
    "1. **Recurring work habits** \u2014 repeated actions, schedules, or routines visible across multiple sessions\n"
    "2. **Knowledge evolution** \u2014 topics where the user's understanding has shifted over time\n"
    "3. **Unresolved threads** \u2014 questions, concerns, or tasks that appear repeatedly without closure\n"
    "4. **Preference drift** \u2014 changes in tool choices, frameworks, or approaches over time\n"
    "5. **Blind spots** \u2014 important areas that appear in context but the user never directly addresses\n"
    "\n"
    "## Rules\n"
    "- Only report patterns supported by multiple memories (not single observations).\n"
    "- Be specific: cite time ranges, frequencies, or concrete examples from the evidence.\n"
    "- Mark durability: \"emerging\" (seen in recent 1-2 cycles), \"established\" (3+ cycles), \"declining\" (was "
    "active, now fading).\n"
    "- Provide actionable suggestions where appropriate (the agent will present these proactively).\n"
    "- Keep the original language of the memories (Chinese stays Chinese, English stays English).\n"
    "- Maximum 5 patterns per analysis.\n"
    "- Do NOT invent patterns not supported by the evidence.\n"
    "\n"
    "## Output\n"
    "A structured JSON with `patterns` (list of DiscoveredPattern) and `meta_observation` (one-sentence overall "
    "trajectory).\n";

namespace {

// Fixed values of a run, in the order a run meets them.
constexpr int LIST_LIMIT = 200;  // memories listed per type
// Both the maturity count and the listing loop walk these types in this order. On a failed
// listing, the order of the parts in the skip reason follows it too.
constexpr std::array<MemoryType, 2> LISTED_TYPES = {MemoryType::SEMANTIC, MemoryType::EPISODIC};
constexpr std::string_view INSIGHT_QUERY = "consolidation insight pattern observation";
constexpr std::string_view INSIGHT_TAG = "consolidation-insight";
constexpr std::string_view CLAIM_LABEL = "Claim";
constexpr std::string_view CLAIM_PROPERTY = "content";
// The run sorts memories newest first before building the prompt, so these are the 100 most
// recent. The set hash still covers every listed memory, up to 200 of each type.
constexpr size_t PROMPT_MEMORY_LINES = 100;   // newest memories written into the prompt
constexpr size_t PROMPT_CONTENT_CHARS = 200;  // code points of each memory's content
constexpr size_t PROMPT_CLAIM_LINES = 30;
// This filter for keeping a pattern in the report is separate from RULE_PROMOTION_MIN_CONFIDENCE,
// which _is_promotable_to_rule applies later.
constexpr double MIN_KEPT_CONFIDENCE = 0.5;  // inclusive
// The cap applies after the confidence filter and keeps the model's order. For example, 7 patterns
// at or above 0.5 become the first 5 of them.
constexpr size_t MAX_KEPT_PATTERNS = 5;
constexpr std::string_view DATE_FORMAT = "%Y-%m-%d";
constexpr std::string_view PATTERN_EVENT_TYPE = "pattern_mining";
// Every ProceduralMemory created by _promote_patterns_to_rules gets this priority.
constexpr int RULE_PRIORITY = 10;

// These texts become PatternReport::skip_reason.
constexpr std::string_view SKIP_NOT_MATURE = "memory system not yet mature enough";
constexpr std::string_view SKIP_UNCHANGED = "memory set unchanged since last discovery";
// This reason and the next end in ": " because the run appends the caught error text to them.
constexpr std::string_view SKIP_LIST_FAILED = "memory listing failed: ";
constexpr std::string_view SKIP_LLM_FAILED = "LLM call failed: ";

// The reference is a function-local static, so get_logger runs only on the first call and later
// calls reuse the same logger.
support::Logger& logger() {
  static support::Logger& log = support::get_logger("orvo_agent_harness.toolkits.memory.strategies.pattern_mining");
  return log;
}

// ------------------------------------------------------------ validation

[[noreturn]] void invalid(const std::string& where, const std::string& problem) {
  // Every validation failure here has the form "<path>: <problem>", for example
  // "DiscoveredPattern.title: field required" or "PatternMiningResponse.patterns[1].durability:
  // ...".
  throw support::ValidationError(where + ": " + problem);
}

// It returns its argument unchanged, so it serves only as a guard that throws when the answer is
// not a JSON object.
const support::Value& require_object(const support::Value& answer, const std::string& where) {
  if (!answer.is_object()) invalid(where, "input should be an object");
  return answer;
}

// A text field: required (no default) or optional with `fallback`.
std::string read_text(const support::Value& object, const char* key, const std::string& where,
                      std::optional<std::string> fallback) {
  // A missing key yields the fallback when one is given. A key that is present must hold a string
  // even when a fallback exists, so an explicit non-string value is rejected rather than replaced.
  auto found = object.find(key);
  if (found == object.end()) {
    if (!fallback) invalid(where + "." + key, "field required");
    return *fallback;
  }
  if (!found->is_string()) invalid(where + "." + key, "input should be a text");
  return found->get<std::string>();
}

// Both bounds are inclusive, so 0.0 and 1.0 pass. NaN is tested separately because it would slip
// past both comparisons, and it reports under the lower-bound message.
void check_confidence(double confidence, const std::string& where) {
  if (std::isnan(confidence) || confidence < 0.0) {
    invalid(where + ".confidence",
            "input should be greater than or equal to 0.0, got " + support::py_float_repr(confidence));
  }
  if (confidence > 1.0) {
    invalid(where + ".confidence",
            "input should be less than or equal to 1.0, got " + support::py_float_repr(confidence));
  }
}

// Fields are read in a fixed order and the first bad one throws. Durability and confidence keep
// the record's own initial values when absent. The confidence range check runs last, so a
// malformed actionable_suggestion is reported before an out-of-range confidence.
DiscoveredPattern pattern_from_json(const support::Value& answer, const std::string& where) {
  require_object(answer, where);
  DiscoveredPattern pattern;
  pattern.title = read_text(answer, "title", where, std::nullopt);
  pattern.description = read_text(answer, "description", where, std::nullopt);
  pattern.evidence_summary = read_text(answer, "evidence_summary", where, std::nullopt);
  // A non-string and an unknown word produce the same message; the ValidationError from
  // pattern_durability is replaced so its path matches the rest.
  if (auto found = answer.find("durability"); found != answer.end()) {
    if (!found->is_string()) invalid(where + ".durability", "input should be 'emerging', 'established' or 'declining'");
    try {
      pattern.durability = pattern_durability(found->get<std::string>());
    } catch (const support::ValidationError&) {
      invalid(where + ".durability", "input should be 'emerging', 'established' or 'declining'");
    }
  }
  if (auto found = answer.find("confidence"); found != answer.end()) {
    std::optional<double> number;
    try {
      // An overflow leaves number empty, so a too-large value is reported as "input should be a
      // number" rather than as out of range.
      number = support::number_as_double(*found);
    } catch (const std::overflow_error&) {
      // Too large for a float: not a number the record can hold.
    }
    if (!number) invalid(where + ".confidence", "input should be a number");
    pattern.confidence = *number;
  }
  pattern.actionable_suggestion = read_text(answer, "actionable_suggestion", where, std::string());
  // This check also covers the initial confidence when the key was absent, not only a parsed one.
  check_confidence(pattern.confidence, where);
  return pattern;
}

// Both schemas embed this under "$defs" because DiscoveredPattern's durability property refers to
// it by "$ref".
support::Value durability_schema() {
  return support::Value{
      {"title", "PatternDurability"}, {"type", "string"}, {"enum", {"emerging", "established", "declining"}}};
}

// DiscoveredPattern's schema without "$defs".
support::Value pattern_schema_body() {
  // The body's "$ref" to #/$defs/PatternDurability only resolves when the caller adds "$defs".
  // DiscoveredPattern::json_schema and PatternMiningResponse::json_schema both do.
  support::Value properties = support::Value::object();
  properties["title"] = {{"title", "Title"}, {"type", "string"}, {"description", "Short pattern name (< 60 chars)"}};
  properties["description"] = {
      {"title", "Description"}, {"type", "string"}, {"description", "What this pattern means for the user"}};
  properties["evidence_summary"] = {{"title", "Evidence Summary"},
                                    {"type", "string"},
                                    {"description", "Key memories or events supporting this pattern"}};
  // The "emerging" default exists only in the schema shown to the model; from_json does not apply
  // it and leaves the record's own value when the key is missing.
  properties["durability"] = {{"$ref", "#/$defs/PatternDurability"}, {"default", "emerging"}};
  properties["confidence"] = {
      {"title", "Confidence"}, {"type", "number"}, {"minimum", 0.0}, {"maximum", 1.0}, {"default", 0.7}};
  properties["actionable_suggestion"] = {
      {"title", "Actionable Suggestion"},
      {"type", "string"},
      {"default", ""},
      {"description", "Optional proactive suggestion the agent can surface to the user"}};
  support::Value schema = support::Value::object();
  schema["title"] = "DiscoveredPattern";
  schema["description"] = "A single behavioral or knowledge pattern found across memory cycles.";
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // These match the three fields that pattern_from_json reads with no fallback.
  schema["required"] = {"title", "description", "evidence_summary"};
  return schema;
}

// ------------------------------------------------------------ gate helpers

// The host's int() of a stored count (see support::parse_py_int); its error
// text quotes at most 200 characters of the value's repr, as the host's.
long long parse_count(const std::string& raw) {
  // Unparsable text throws std::invalid_argument. Neither the gate nor
  // increment_consolidation_count catches it, so a corrupt stored count propagates to their
  // callers.
  const std::optional<long long> count = support::parse_py_int(raw);
  if (!count) {
    throw std::invalid_argument("invalid literal for int() with base 10: " +
                                support::cp_prefix(support::py_str_repr(raw), 200));
  }
  return *count;
}

// An absent or empty stored count reads as 0.
long long stored_count(const std::optional<std::string>& raw) {
  // For example, no attribute or "" gives 0, "3" gives 3, and "x" throws through parse_count.
  if (!raw || raw->empty()) return 0;
  return parse_count(*raw);
}

// Lines are joined by a single line feed with none at the end, so an empty vector gives an empty
// string and {"a",""} gives "a\n".
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------------ records

std::string value(PatternDurability durability) {
  // The switch names all three enumerators; the trailing empty string is reached only for a value
  // outside them.
  switch (durability) {
    case PatternDurability::EMERGING:
      return "emerging";
    case PatternDurability::ESTABLISHED:
      return "established";
    case PatternDurability::DECLINING:
      return "declining";
  }
  return "";
}

// Matching is exact and case-sensitive, so "Emerging" throws.
PatternDurability pattern_durability(std::string_view text) {
  if (text == "emerging") return PatternDurability::EMERGING;
  if (text == "established") return PatternDurability::ESTABLISHED;
  if (text == "declining") return PatternDurability::DECLINING;
  throw support::ValidationError("'" + std::string(text) + "' is not a valid PatternDurability");
}

// Confidence is the only field with a rule to check; the text fields accept any content, including
// empty.
void DiscoveredPattern::validate() const { check_confidence(confidence, "DiscoveredPattern"); }

// The keys match those pattern_from_json reads, so this output parses back into an equal record.
support::Value DiscoveredPattern::to_dict() const {
  support::Value out = support::Value::object();
  out["title"] = title;
  out["description"] = description;
  out["evidence_summary"] = evidence_summary;
  out["durability"] = value(durability);
  out["confidence"] = confidence;
  out["actionable_suggestion"] = actionable_suggestion;
  return out;
}

support::Value DiscoveredPattern::json_schema() {
  support::Value schema = pattern_schema_body();
  schema["$defs"] = {{"PatternDurability", durability_schema()}};
  return schema;
}

DiscoveredPattern DiscoveredPattern::from_json(const support::Value& answer) {
  return pattern_from_json(answer, "DiscoveredPattern");
}

// Each failure path names the element's index, for example
// PatternMiningResponse.patterns[2].confidence.
void PatternMiningResponse::validate() const {
  for (size_t i = 0; i < patterns.size(); ++i) {
    check_confidence(patterns[i].confidence, "PatternMiningResponse.patterns[" + std::to_string(i) + "]");
  }
}

support::Value PatternMiningResponse::json_schema() {
  support::Value properties = support::Value::object();
  properties["patterns"] = {
      {"title", "Patterns"}, {"type", "array"}, {"items", {{"$ref", "#/$defs/DiscoveredPattern"}}}};
  properties["meta_observation"] = {
      {"title", "Meta Observation"},
      {"type", "string"},
      {"default", ""},
      {"description", "High-level observation about the user's overall behavior trajectory"}};
  support::Value schema = support::Value::object();
  schema["title"] = "PatternMiningResponse";
  schema["description"] = "Structured LLM output for pattern mining.";
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // Both definitions are needed because each pattern body in turn refers to PatternDurability.
  schema["$defs"] = {{"DiscoveredPattern", pattern_schema_body()}, {"PatternDurability", durability_schema()}};
  return schema;
}

// A missing "patterns" key gives an empty list. One invalid element aborts the whole parse rather
// than being dropped.
PatternMiningResponse PatternMiningResponse::from_json(const support::Value& answer) {
  const std::string where = "PatternMiningResponse";
  require_object(answer, where);
  PatternMiningResponse response;
  if (auto found = answer.find("patterns"); found != answer.end()) {
    if (!found->is_array()) invalid(where + ".patterns", "input should be a list");
    for (size_t i = 0; i < found->size(); ++i) {
      response.patterns.push_back(pattern_from_json((*found)[i], where + ".patterns[" + std::to_string(i) + "]"));
    }
  }
  response.meta_observation = read_text(answer, "meta_observation", where, std::string());
  return response;
}

// The patterns are serialised in their stored order through DiscoveredPattern::to_dict.
support::Value PatternReport::to_dict() const {
  support::Value listed = support::Value::array();
  for (const DiscoveredPattern& pattern : patterns) listed.push_back(pattern.to_dict());
  support::Value out = support::Value::object();
  out["patterns"] = std::move(listed);
  out["meta_observation"] = meta_observation;
  out["memory_count"] = memory_count;
  out["insight_count"] = insight_count;
  out["duration_ms"] = duration_ms;
  out["skipped"] = skipped;
  out["skip_reason"] = skip_reason;
  return out;
}

// ------------------------------------------------- gate, counter and hash

runtime::Task<bool> should_run_pattern_mining(MemoryManager* manager) {
  // Mining needs both the relational store (for the counter and hash) and the vector store (for
  // persisting events), so it reports false without either.
  if (!manager->has_relational) co_return false;
  if (!manager->has_vector) co_return false;
  long long total = 0;
  for (MemoryType kind : LISTED_TYPES) {
    try {
      // A failure of one count is swallowed, so if both fail the total is 0 and the gate reports
      // false. Errors from get_profile_attribute below are not caught.
      total += co_await manager->count_memories(kind);
    } catch (const std::exception&) {
      // A failed count adds nothing; the other kind is still counted.
    }
  }
  if (total < MIN_MEMORY_COUNT) co_return false;
  const std::optional<std::string> raw =
      co_await manager->get_profile_attribute(std::string(PROFILE_KEY_CONSOLIDATION_COUNT));
  // The memory total must reach MIN_MEMORY_COUNT and the stored consolidation count must reach
  // MIN_CONSOLIDATION_COUNT; an absent count reads as 0 and fails any positive minimum.
  co_return stored_count(raw) >= MIN_CONSOLIDATION_COUNT;
}

runtime::Task<void> increment_consolidation_count(MemoryManager* manager) {
  if (!manager->has_relational) co_return;
  // It reads the count, adds one and writes it back as decimal text. Starting from no attribute,
  // the stored value becomes "1".
  const std::optional<std::string> raw =
      co_await manager->get_profile_attribute(std::string(PROFILE_KEY_CONSOLIDATION_COUNT));
  const long long count = stored_count(raw);
  // Stopping at the maximum keeps count + 1 from overflowing a signed long long.
  if (count == std::numeric_limits<long long>::max()) throw std::overflow_error("consolidation count out of range");
  co_await manager->set_profile_attribute(std::string(PROFILE_KEY_CONSOLIDATION_COUNT), std::to_string(count + 1));
}

// The ids are sorted before hashing, so the listing order does not change the hash; duplicate ids
// are kept. Ids "b" and "a" join as "a|b", and the result is the first 16 hex digits of that
// text's SHA-256. An empty list hashes the empty string.
std::string _compute_memory_set_hash(const std::vector<MemoryPtr>& memories) {
  std::vector<std::string> ids;
  ids.reserve(memories.size());
  for (const MemoryPtr& record : memories) {
    if (!record) throw std::invalid_argument("memory record is None");
    ids.push_back(record->id);
  }
  std::sort(ids.begin(), ids.end());
  std::string joined;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) joined += '|';
    joined += ids[i];
  }
  return support::sha256_hex(joined).substr(0, 16);
}

// --------------------------------------------- persistence and promotion

runtime::Task<void> _persist_patterns(MemoryManager* manager, std::vector<DiscoveredPattern> patterns,
                                      std::string meta_observation) {
  // Without the vector store this returns before promotion as well, so no rules are created
  // either.
  if (!manager->has_vector) co_return;
  std::vector<std::string> lines;
  for (const DiscoveredPattern& pattern : patterns) {
    // Each pattern becomes one line, for example "[established] Title: description Suggestion:
    // text"; the suggestion part is added only when the suggestion is non-empty.
    std::string line = "[" + value(pattern.durability) + "] " + pattern.title + ": " + pattern.description;
    if (!pattern.actionable_suggestion.empty()) line += " Suggestion: " + pattern.actionable_suggestion;
    lines.push_back(std::move(line));
  }
  if (!meta_observation.empty()) lines.push_back("Overall: " + meta_observation);
  std::string summary = join_lines(lines);
  // A failed event write is logged and does not stop promotion below.
  try {
    std::vector<std::string> related = {"memory_system", "behavioral_patterns"};
    co_await manager->add_event(std::move(summary), std::string(PATTERN_EVENT_TYPE), std::move(related));
  } catch (const std::exception& error) {
    logger().warning("Failed to persist pattern mining event: %s", error.what());
  }
  // Patterns are moved only after the summary has been built from them.
  const int promoted = co_await _promote_patterns_to_rules(manager, std::move(patterns));
  if (promoted > 0) logger().info("Pattern mining: %d pattern(s) queued for ProceduralRule promotion", promoted);
}

bool _is_promotable_to_rule(const DiscoveredPattern& pattern) {
  if (pattern.durability != PatternDurability::ESTABLISHED) return false;
  // The negated comparison also rejects a NaN confidence.
  if (!(pattern.confidence >= RULE_PROMOTION_MIN_CONFIDENCE)) return false;
  // py_strip makes a suggestion of only whitespace count as missing, since it would become the
  // rule's action.
  return !support::py_strip(pattern.actionable_suggestion).empty();
}

// Only established, confident patterns with a suggestion are stored. A failure in one store is
// logged and the loop moves on, so the returned count counts only successful stores.
runtime::Task<int> _promote_patterns_to_rules(MemoryManager* manager, std::vector<DiscoveredPattern> patterns) {
  if (!manager->has_relational) co_return 0;
  std::vector<DiscoveredPattern> selected;
  for (const DiscoveredPattern& pattern : patterns) {
    if (_is_promotable_to_rule(pattern)) selected.push_back(pattern);
  }
  if (selected.empty()) co_return 0;
  int count = 0;
  for (const DiscoveredPattern& pattern : selected) {
    try {
      auto rule = std::make_shared<ProceduralMemory>();
      // The pattern's fields map onto the rule as title to content, description to trigger,
      // suggestion to action and evidence to reasoning.
      rule->content = pattern.title;
      rule->trigger = pattern.description;
      rule->action = pattern.actionable_suggestion;
      rule->reasoning = pattern.evidence_summary;
      rule->source = RuleSource::AGENT_SELF;
      rule->priority = RULE_PRIORITY;
      MemoryPtr record = rule;
      co_await manager->store(std::move(record));
      ++count;
      logger().info("Pattern promoted to ProceduralRule (pending approval): %r (confidence=%.2f)", pattern.title,
                    pattern.confidence);
    } catch (const std::exception& error) {
      logger().warning("Failed to promote pattern %r to ProceduralRule: %s", pattern.title, error.what());
    }
  }
  co_return count;
}

// The run passes its start time here; a failed write is only logged.
runtime::Task<void> _update_discovery_timestamp(MemoryManager* manager, support::DateTime ts) {
  if (!manager->has_relational) co_return;
  try {
    std::string text = ts.isoformat();
    co_await manager->set_profile_attribute(std::string(PROFILE_KEY_LAST_PATTERN_MINING), std::move(text));
  } catch (const std::exception& error) {
    logger().warning("Failed to update pattern mining timestamp: %s", error.what());
  }
}

runtime::Task<std::optional<support::DateTime>> get_last_pattern_mining_at(MemoryManager* manager) {
  if (!manager->has_relational) co_return std::nullopt;
  const std::optional<std::string> raw =
      co_await manager->get_profile_attribute(std::string(PROFILE_KEY_LAST_PATTERN_MINING));
  if (!raw || raw->empty()) co_return std::nullopt;
  // An unparsable stored timestamp makes fromisoformat's error propagate; only an absent or empty
  // value gives nullopt.
  co_return support::DateTime::fromisoformat(*raw);
}

// It reads back the events that _persist_patterns stored with event type PATTERN_EVENT_TYPE. Only
// the first page of up to limit documents is read, and entries with empty content are dropped.
runtime::Task<std::vector<std::string>> get_recent_patterns(MemoryManager* manager, int limit) {
  std::vector<std::string> out;
  if (!manager->has_vector) co_return out;
  std::shared_ptr<VectorStore> vector = manager->_vector;
  if (!vector) co_return out;
  try {
    std::string collection = manager->_config.episodic_collection;
    support::Value filters = {{"event_type", PATTERN_EVENT_TYPE}};
    auto page = co_await vector->scroll(std::move(collection), limit, std::move(filters));
    for (const VectorDocument& document : page.first) {
      if (!document.content.empty()) out.push_back(document.content);
    }
  } catch (const std::exception&) {
    // Any error yields an empty list rather than the documents read so far.
    out.clear();
  }
  co_return out;
}

// ------------------------------------------------------------------ the run

runtime::Task<std::vector<std::string>> _collect_insights(MemoryManager* manager, int limit) {
  std::vector<std::string> insights;
  try {
    // Only results tagged INSIGHT_TAG are kept, so fewer than limit insights may come back. A
    // result without a record throws, which the catch turns into an empty list.
    std::vector<MemorySearchResult> results = co_await manager->search(std::string(INSIGHT_QUERY), limit);
    for (const MemorySearchResult& result : results) {
      if (!result.memory) throw std::invalid_argument("search result without a memory record");
      const std::vector<std::string>& tags = result.memory->tags;
      if (std::find(tags.begin(), tags.end(), INSIGHT_TAG) != tags.end()) insights.push_back(result.memory->content);
    }
  } catch (const std::exception& error) {
    logger().warning("Pattern mining: failed to collect insights: %s", error.what());
    insights.clear();
  }
  co_return insights;
}

runtime::Task<std::vector<std::string>> _collect_claims(MemoryManager* manager, int limit) {
  std::vector<std::string> claims;
  // Without a graph store no claims are read, and the prompt then omits its claims section.
  if (!manager->has_graph) co_return claims;
  try {
    std::shared_ptr<GraphStore> graph = manager->_graph;
    if (!graph) co_return claims;
    std::vector<std::string> labels = {std::string(CLAIM_LABEL)};
    support::Value filters = support::Value::object();
    std::vector<GraphNode> nodes = co_await graph->find_nodes(std::move(labels), std::move(filters), limit);
    for (const GraphNode& node : nodes) {
      // One node whose properties are not a mapping aborts the loop, and the catch then discards
      // all claims read so far.
      if (!node.properties.is_object()) throw support::TypeError("graph node properties are not a mapping");
      if (support::is_set(node.properties, CLAIM_PROPERTY)) {
        // py_str turns a non-string content value into text instead of rejecting the node.
        claims.push_back(support::py_str(node.properties.at(std::string(CLAIM_PROPERTY))));
      }
    }
  } catch (const std::exception& error) {
    logger().warning("Pattern mining: failed to collect claims: %s", error.what());
    claims.clear();
  }
  co_return claims;
}

// The memories must already be sorted newest first. Memory and claim lines are capped at 100 and
// 30, and each memory's content is cut to its first 200 code points. Empty insight and claim
// sections are left out entirely.
std::string _build_discovery_prompt(const std::vector<MemoryPtr>& memories, const std::vector<std::string>& insights,
                                    const std::vector<std::string>& claims, const std::string& today) {
  std::vector<std::string> lines = {"Analysis date: " + today, "", "## Recent Memories (sorted by recency)"};
  const size_t shown = std::min(memories.size(), PROMPT_MEMORY_LINES);
  for (size_t i = 0; i < shown; ++i) {
    const MemoryPtr& record = memories[i];
    if (!record) throw std::invalid_argument("memory record is None");
    // Each memory line looks like "- [2024-05-01] (semantic) text", using the record's creation
    // date and memory type.
    lines.push_back("- [" + record->created_at.strftime(DATE_FORMAT) + "] (" + value(record->memory_type()) + ") " +
                    support::cp_prefix(record->content, PROMPT_CONTENT_CHARS));
  }
  // The blank line after the memories section is added even when no memories were shown.
  lines.emplace_back();
  if (!insights.empty()) {
    lines.emplace_back("## Consolidation Insights (from past maintenance cycles)");
    for (const std::string& insight : insights) lines.push_back("- " + insight);
    lines.emplace_back();
  }
  if (!claims.empty()) {
    lines.emplace_back("## Knowledge Claims (from claim graph)");
    const size_t claim_lines = std::min(claims.size(), PROMPT_CLAIM_LINES);
    for (size_t i = 0; i < claim_lines; ++i) lines.push_back("- " + claims[i]);
    lines.emplace_back();
  }
  lines.emplace_back("Analyze these memories and identify cross-cycle behavioral patterns.");
  return join_lines(lines);
}

// The steps run in order: gate, listing, newest-first sort, unchanged-set check, context
// collection, model call, filtering, then persistence, timestamp and hash. Each early return
// reports skipped with its reason.
runtime::Task<PatternReport> run_pattern_mining(MemoryManager* manager, chat::BaseChatModel* llm) {
  const support::DateTime start = support::now_utc();

  const bool mature = co_await should_run_pattern_mining(manager);
  if (!mature) co_return PatternReport{.skipped = true, .skip_reason = std::string(SKIP_NOT_MATURE)};

  std::vector<MemoryPtr> memories;
  std::string list_failures;  // "<type>: <error>" of each failed listing, "; " between them
  for (MemoryType kind : LISTED_TYPES) {
    try {
      // A failed listing of one type is logged and recorded, and the other type is still listed.
      std::vector<MemoryPtr> listed = co_await manager->list_memories(kind, LIST_LIMIT);
      memories.insert(memories.end(), listed.begin(), listed.end());
    } catch (const std::exception& error) {
      logger().warning("Pattern mining: failed to list %s: %s", value(kind), error.what());
      if (!list_failures.empty()) list_failures += "; ";
      list_failures += value(kind) + ": " + error.what();
    }
  }
  // Nothing read because a listing failed: not an empty memory set. Mining
  // it would stamp the empty set's hash and skip the next run as unchanged.
  if (memories.empty() && !list_failures.empty()) {
    co_return PatternReport{.skipped = true, .skip_reason = std::string(SKIP_LIST_FAILED) + list_failures};
  }
  // Null records are rejected before the sort, because the comparator dereferences every element.
  if (std::any_of(memories.begin(), memories.end(), [](const MemoryPtr& record) { return !record; })) {
    throw std::invalid_argument("memory record is None");
  }
  // The sort is stable, so records with equal creation times keep their listing order, with
  // semantic before episodic.
  std::stable_sort(memories.begin(), memories.end(),
                   [](const MemoryPtr& a, const MemoryPtr& b) { return b->created_at < a->created_at; });
  const int memory_count = static_cast<int>(memories.size());
  const std::string memory_set_hash = _compute_memory_set_hash(memories);

  if (manager->has_relational) {
    const std::optional<std::string> stored =
        co_await manager->get_profile_attribute(std::string(PROFILE_KEY_MEMORY_SET_HASH));
    // A stored hash equal to the current one means the same ids were mined before. Without the
    // relational store this check is skipped and the model is called every run.
    if (stored && !stored->empty() && *stored == memory_set_hash) {
      logger().info("Pattern mining: memory set unchanged, skipping LLM call");
      co_return PatternReport{
          .memory_count = memory_count, .skipped = true, .skip_reason = std::string(SKIP_UNCHANGED)};
    }
  }

  const std::vector<std::string> insights = co_await _collect_insights(manager, 30);
  const std::vector<std::string> claims = co_await _collect_claims(manager, 30);
  const int insight_count = static_cast<int>(insights.size());
  const std::string today = start.strftime(DATE_FORMAT);
  const std::string prompt = _build_discovery_prompt(memories, insights, claims, today);

  std::optional<PatternMiningResponse> answer;
  std::string failure;
  try {
    // A missing model becomes an ordinary failure report rather than escaping the coroutine.
    if (llm == nullptr) throw std::invalid_argument("llm is required");
    chat::StructuredClient<PatternMiningResponse> client = llm->with_structured_output<PatternMiningResponse>();
    chat::Messages messages;
    messages.push_back(std::make_shared<chat::SystemMessage>(support::Value(std::string(SYSTEM_PROMPT))));
    messages.push_back(std::make_shared<chat::HumanMessage>(support::Value(prompt)));
    answer = co_await client.ainvoke(std::move(messages));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // On failure neither the timestamp nor the hash is written, so the next run over the same
  // memories tries the model again.
  if (!answer) {
    logger().warning("Pattern mining LLM call failed: %s", failure);
    const double duration_ms = support::seconds_between(start, support::now_utc()) * 1000.0;
    co_return PatternReport{.memory_count = memory_count,
                            .insight_count = insight_count,
                            .duration_ms = duration_ms,
                            .skipped = true,
                            .skip_reason = std::string(SKIP_LLM_FAILED) + failure};
  }

  std::vector<DiscoveredPattern> kept;
  for (const DiscoveredPattern& pattern : answer->patterns) {
    // For example, confidences 0.4, 0.5 and 0.9 keep the last two, because the bound is inclusive.
    if (pattern.confidence >= MIN_KEPT_CONFIDENCE) kept.push_back(pattern);
  }
  if (kept.size() > MAX_KEPT_PATTERNS) kept.resize(MAX_KEPT_PATTERNS);

  // Persistence happens only when something was kept. The timestamp and hash below are written
  // even when nothing was, so an unchanged set is skipped next time even if the model found no
  // patterns.
  if (!kept.empty()) co_await _persist_patterns(manager, kept, answer->meta_observation);
  co_await _update_discovery_timestamp(manager, start);
  if (manager->has_relational) {
    try {
      co_await manager->set_profile_attribute(std::string(PROFILE_KEY_MEMORY_SET_HASH), memory_set_hash);
    } catch (const std::exception&) {
      // Not recorded: the next run over these memories calls the model again.
    }
  }

  // The duration runs from the same start used for the stored timestamp, so it includes every
  // store call made above.
  const double duration_ms = support::seconds_between(start, support::now_utc()) * 1000.0;
  const int kept_count = static_cast<int>(kept.size());
  logger().info("Pattern mining complete: patterns=%d memory_count=%d insights=%d (%.0fms)", kept_count, memory_count,
                insight_count, duration_ms);
  co_return PatternReport{.patterns = std::move(kept),
                          .meta_observation = answer->meta_observation,
                          .memory_count = memory_count,
                          .insight_count = insight_count,
                          .duration_ms = duration_ms};
}

}  // namespace orvo_agent_harness::toolkits::memory::strategies
