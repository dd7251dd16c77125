/*
 * Tests the pattern-mining strategy against an in-memory MemoryManager double and a fake chat
 * model, each run on its own paused-clock event loop with the wall time fixed at kStart. The
 * manager double records every call as an operation name plus its arguments, so tests assert the
 * exact order of store access. Its hooks change single calls: `fail(op, error, skip, count)` lets
 * `skip` calls through, then fails the next `count`, and `block(op, event)` holds a call until the
 * event is set. The test groups cover, in order: record parsing and schema, the gate and counter,
 * the memory-set hash, persistence and promotion, history reads, whole runs including timing and
 * cancellation, and the prompt, insight and claim collectors.
 */
#include "orvo_agent_harness/toolkits/memory/strategies/pattern_mining.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "chat/testing/fake_model.hpp"
#include "runtime/testing/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/errors.hpp"
#include "runtime/event.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/sleep.hpp"
#include "support/errors.hpp"
#include "support/json_text.hpp"
#include "support/logging.hpp"
#include "support/testing/python_reference.hpp"
#include "support/text.hpp"

namespace {

namespace mem = orvo_agent_harness::toolkits::memory;
namespace pm = mem::strategies;
using chat::testing::FakeChatModel;
using mem::MemoryManager;
using mem::MemoryType;
using support::Value;
using Lines = std::vector<std::string>;

// Every log assertion filters the captured records by this logger name, so messages logged under
// any other logger never show up in `capture.messages(kLogger)`.
constexpr std::string_view kLogger = "orvo_agent_harness.toolkits.memory.strategies.pattern_mining";
// run() sets this as the wall time, so each last-run stamp and each "Analysis date" line the tests
// expect comes from this value.
constexpr double kStart = 1738311300.25;  // 2025-01-31T08:15:00.250000+00:00

// Drives one task to completion on a fresh loop. Because the clock is paused, a sleep moves
// simulated time forward at once, and a run with no sleep measures duration_ms as exactly 0.
template <class T>
T run(runtime::Task<T> task) {
  runtime::EventLoop loop(runtime::Clock::paused);
  // Set before the loop runs, so run_pattern_mining reads this instant as its start time and as
  // "today".
  runtime::set_wall_time(kStart);
  return loop.run_until_complete(std::move(task));
}

// The last two fields are microseconds and the UTC offset in seconds. An offset of 0 makes the
// time zone-aware, and an offset of std::nullopt, as used further down, makes it naive.
support::DateTime utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  return support::DateTime{year, month, day, hour, minute, second, 0, 0};
}

// Builds a shared record of any memory kind with created_at and updated_at equal, so only the
// creation time can affect the recency order.
template <class Kind>
mem::MemoryPtr record(const std::string& id, const std::string& content, support::DateTime created,
                      std::vector<std::string> tags = {}) {
  auto out = std::make_shared<Kind>();
  out->id = id;
  out->content = content;
  out->created_at = created;
  out->updated_at = created;
  out->tags = std::move(tags);
  return out;
}

// A manager whose counts say "mature" without holding 50 memories.
class MatureManager : public MemoryManager {
 public:
  // "3" equals MIN_CONSOLIDATION_COUNT, the smallest stored count that still opens the gate.
  MatureManager() { profile[std::string(pm::PROFILE_KEY_CONSOLIDATION_COUNT)] = "3"; }
  // Gives 30 per type, 60 in all, which is at or above MIN_MEMORY_COUNT. The call still goes
  // through `_enter`, so it is recorded like the base class's calls and the fail and block hooks
  // still apply to it.
  runtime::Task<int> count_memories(MemoryType memory_type) override {
    support::Value args = {{"memory_type", mem::value(memory_type)}};
    co_await _enter("count_memories", std::move(args));
    co_return 30;
  }
};

// Builds a raw answer object of the kind the model returns. An empty suggestion leaves the key out
// altogether, so from_json has to fill in its default.
Value pattern(const std::string& title, const std::string& durability, double confidence,
              const std::string& suggestion = "") {
  Value out = {{"title", title},
               {"description", title + " means something"},
               {"evidence_summary", "evidence of " + title},
               {"durability", durability},
               {"confidence", confidence}};
  if (!suggestion.empty()) out["actionable_suggestion"] = suggestion;
  return out;
}

// Builds a DiscoveredPattern directly, without from_json, so nothing checks its confidence until
// validate() is called.
pm::DiscoveredPattern make_pattern(const std::string& title, pm::PatternDurability durability, double confidence,
                                   const std::string& suggestion = "") {
  pm::DiscoveredPattern out;
  out.title = title;
  out.description = title + " means something";
  out.evidence_summary = "evidence of " + title;
  out.durability = durability;
  out.confidence = confidence;
  out.actionable_suggestion = suggestion;
  return out;
}

// Reduces the recorded calls to their operation names, in call order, for whole-sequence
// comparisons.
Lines operations(const mem::CallScript& script) {
  Lines out;
  for (const mem::ManagerCall& call : script.calls) out.push_back(call.operation);
  return out;
}

// Assumes the message content holds a string; any other content would make `get` fail.
std::string text_of(const chat::MessagePtr& message) { return message->content.get<std::string>(); }

// Wraps the run in a task of its own so run() can drive it on a fresh loop.
runtime::Task<pm::PatternReport> mine(MemoryManager* manager, chat::BaseChatModel* llm) {
  co_return co_await pm::run_pattern_mining(manager, llm);
}

// ------------------------------------------------------------------ records

TEST(PatternRecords, FromJsonAppliesDefaults) {
  // The unknown "extra" key must be ignored rather than rejected, while durability, confidence and
  // the suggestion take their defaults.
  Value answer = {{"title", "T"}, {"description", "D"}, {"evidence_summary", "E"}, {"extra", 1}};
  pm::DiscoveredPattern read = pm::DiscoveredPattern::from_json(answer);
  // dump_json writes ", " and ": " separators and keeps the fields in declaration order, with
  // durability as its text and confidence as 0.7.
  EXPECT_EQ(support::dump_json(read.to_dict()),
            R"({"title": "T", "description": "D", "evidence_summary": "E", "durability": "emerging", )"
            R"("confidence": 0.7, "actionable_suggestion": ""})");
  // An empty object is a valid response: no patterns and an empty meta observation.
  pm::PatternMiningResponse empty = pm::PatternMiningResponse::from_json(Value::object());
  EXPECT_TRUE(empty.patterns.empty());
  EXPECT_EQ(empty.meta_observation, "");
}

TEST(PatternRecords, FromJsonRejectsBadAnswersNamingThePlace) {
  // A fully valid pattern. Each case below spoils one field of a copy, leaving the first pattern
  // intact.
  const Value good = pattern("T", "declining", 0.5);
  struct Case {
    const char* name;
    Value answer;
    std::string error;
  };
  // Puts the bad value into the second pattern only, so every expected error must name index [1].
  // That shows the path points at the failing element and not just the list.
  auto with = [&good](const char* key, Value value) {
    Value out = good;
    out[key] = std::move(value);
    return Value{{"patterns", {good, out}}};
  };
  // Without evidence_summary, the pattern is missing a required field, and the error names the
  // field as "field required".
  Value missing = good;
  missing.erase("evidence_summary");
  // The cases cover a non-object root, a non-list "patterns", a non-object element, a missing
  // field, wrong kinds (including null), an unknown durability, a text or boolean confidence, both
  // bounds, and a bad meta observation.
  const std::vector<Case> cases = {
      {"not an object", Value::array(), "PatternMiningResponse: input should be an object"},
      {"patterns not a list", {{"patterns", "x"}}, "PatternMiningResponse.patterns: input should be a list"},
      {"pattern not an object", {{"patterns", {1}}}, "PatternMiningResponse.patterns[0]: input should be an object"},
      {"required field missing",
       {{"patterns", {missing}}},
       "PatternMiningResponse.patterns[0].evidence_summary: field required"},
      {"title not a text", with("title", 5), "PatternMiningResponse.patterns[1].title: input should be a text"},
      {"suggestion null", with("actionable_suggestion", nullptr),
       "PatternMiningResponse.patterns[1].actionable_suggestion: input should be a text"},
      {"unknown durability", with("durability", "permanent"),
       "PatternMiningResponse.patterns[1].durability: input should be 'emerging', 'established' or 'declining'"},
      {"confidence a text", with("confidence", "0.9"),
       "PatternMiningResponse.patterns[1].confidence: input should be a number"},
      {"confidence a boolean", with("confidence", true),
       "PatternMiningResponse.patterns[1].confidence: input should be a number"},
      {"confidence above 1", with("confidence", 1.5),
       "PatternMiningResponse.patterns[1].confidence: input should be less than or equal to 1.0, got 1.5"},
      {"confidence below 0", with("confidence", -0.1),
       "PatternMiningResponse.patterns[1].confidence: input should be greater than or equal to 0.0, got -0.1"},
      {"meta not a text", {{"meta_observation", 3}}, "PatternMiningResponse.meta_observation: input should be a text"},
  };
  // Only support::ValidationError is caught, so an exception of any other type escapes and fails
  // the test outright.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      pm::PatternMiningResponse::from_json(c.answer);
      ADD_FAILURE() << "no error";
    } catch (const support::ValidationError& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
  // The bounds themselves are inclusive.
  EXPECT_EQ(pm::PatternMiningResponse::from_json(with("confidence", 1.0)).patterns[1].confidence, 1.0);
  // The integer 0 is accepted as a number and read as 0.0, while the boolean true, two cases up,
  // is rejected.
  EXPECT_EQ(pm::PatternMiningResponse::from_json(with("confidence", 0)).patterns[1].confidence, 0.0);
}

TEST(PatternRecords, ValidateChecksConfidenceOfABuiltRecord) {
  // 0.0 is the inclusive lower bound, so it must not raise.
  EXPECT_NO_THROW(make_pattern("t", pm::PatternDurability::EMERGING, 0.0).validate());
  EXPECT_THROW(make_pattern("t", pm::PatternDurability::EMERGING, 1.01).validate(), support::ValidationError);
  pm::PatternMiningResponse response;
  // The response's validate must reach into its nested patterns and reject the -1.0 there.
  response.patterns.push_back(make_pattern("t", pm::PatternDurability::EMERGING, -1.0));
  EXPECT_THROW(response.validate(), support::ValidationError);
  // Durability texts are case-sensitive: only the lower-case "established" maps to a member.
  EXPECT_THROW(pm::pattern_durability("Established"), support::ValidationError);
}

TEST(PatternRecords, SchemaCarriesNamesDescriptionsDefaultsBoundsAndEnum) {
  // This is the schema that run_pattern_mining hands to the model's structured output. A later
  // test compares it with what the fake model received.
  const Value schema = pm::PatternMiningResponse::json_schema();
  EXPECT_EQ(schema["title"], "PatternMiningResponse");
  EXPECT_EQ(schema["description"], "Structured LLM output for pattern mining.");
  // Pattern items refer to the shared definition through "$ref" and are not inlined.
  EXPECT_EQ(schema["properties"]["patterns"]["items"], (Value{{"$ref", "#/$defs/DiscoveredPattern"}}));
  EXPECT_EQ(schema["properties"]["meta_observation"]["description"],
            "High-level observation about the user's overall behavior trajectory");
  EXPECT_EQ(schema["properties"]["meta_observation"]["default"], "");
  const Value& item = schema["$defs"]["DiscoveredPattern"];
  EXPECT_EQ(item["description"], "A single behavioral or knowledge pattern found across memory cycles.");
  // Only the three text fields are required, and they appear in declaration order.
  EXPECT_EQ(item["required"], (Value{"title", "description", "evidence_summary"}));
  EXPECT_EQ(item["properties"]["title"]["description"], "Short pattern name (< 60 chars)");
  EXPECT_EQ(item["properties"]["description"]["description"], "What this pattern means for the user");
  EXPECT_EQ(item["properties"]["evidence_summary"]["description"], "Key memories or events supporting this pattern");
  EXPECT_EQ(item["properties"]["actionable_suggestion"]["description"],
            "Optional proactive suggestion the agent can surface to the user");
  // Checks the exact key order and the numeric forms: bounds written as 0.0 and 1.0, the default
  // as 0.7.
  EXPECT_EQ(support::dump_json(item["properties"]["confidence"]),
            R"({"title": "Confidence", "type": "number", "minimum": 0.0, "maximum": 1.0, "default": 0.7})");
  // Durability combines the enum reference with its own default, "emerging".
  EXPECT_EQ(item["properties"]["durability"], (Value{{"$ref", "#/$defs/PatternDurability"}, {"default", "emerging"}}));
  EXPECT_EQ(schema["$defs"]["PatternDurability"]["enum"], (Value{"emerging", "established", "declining"}));
  // The single record's own schema is self-contained.
  EXPECT_EQ(pm::DiscoveredPattern::json_schema()["$defs"]["PatternDurability"], schema["$defs"]["PatternDurability"]);
}

TEST(PatternRecords, ReportMappingAndHasPatterns) {
  // A default-built report maps to zero counts, an empty pattern list and skipped false.
  const pm::PatternReport empty;
  EXPECT_EQ(support::dump_json(empty.to_dict()),
            R"({"patterns": [], "meta_observation": "", "memory_count": 0, "insight_count": 0, )"
            R"("duration_ms": 0.0, "skipped": false, "skip_reason": ""})");
  EXPECT_FALSE(empty.has_patterns());
  // Designated initializers have to follow declaration order. skipped and skip_reason keep their
  // defaults here.
  const pm::PatternReport full{.patterns = {make_pattern("T", pm::PatternDurability::ESTABLISHED, 0.9, "s")},
                               .meta_observation = "m",
                               .memory_count = 4,
                               .insight_count = 2,
                               .duration_ms = 12.5};
  EXPECT_TRUE(full.has_patterns());
  EXPECT_EQ(
      support::dump_json(full.to_dict()),
      R"({"patterns": [{"title": "T", "description": "T means something", "evidence_summary": "evidence of T", )"
      R"("durability": "established", "confidence": 0.9, "actionable_suggestion": "s"}], "meta_observation": "m", )"
      R"("memory_count": 4, "insight_count": 2, "duration_ms": 12.5, "skipped": false, "skip_reason": ""})");
}

// ------------------------------------------------------ gate and counter

runtime::Task<bool> gate(MemoryManager* manager) { co_return co_await pm::should_run_pattern_mining(manager); }
// Thin wrapper around the counter for run().
runtime::Task<void> increment(MemoryManager* manager) { co_await pm::increment_consolidation_count(manager); }

TEST(PatternMiningGate, MissingStoresCloseTheGateWithoutCalls) {
  // Case 0 removes the profile (relational) store and case 1 removes the vector store; either one
  // alone closes the gate.
  for (int missing = 0; missing < 2; ++missing) {
    MemoryManager manager;
    (missing == 0 ? manager.has_relational : manager.has_vector) = false;
    EXPECT_FALSE(run(gate(&manager)));
    // No call at all is made, so store presence is checked before any count is asked for.
    EXPECT_TRUE(manager.calls.empty());
  }
}

TEST(PatternMiningGate, DecidesFromCountsAndStoredConsolidationCount) {
  struct Case {
    const char* name;
    int semantic;
    int episodic;
    int failing_count;  // 0 none, 1 semantic, 2 both
    std::optional<std::string> stored;
    bool expected;
    bool reads_profile;
  };
  // "49 in all" shows the profile is never read once the count test fails. "twelve cycles" would
  // fail under a text comparison, since "12" sorts before "3". An empty stored count closes the
  // gate quietly, unlike "abc" below, which raises.
  const std::vector<Case> cases = {
      {"50 in all passes the count test", 30, 20, 0, "3", true, true},
      {"49 in all closes without a profile read", 30, 19, 0, "3", false, false},
      {"failing semantic count still counts episodic", 80, 60, 1, "3", true, true},
      {"both counts failing", 80, 60, 2, "3", false, false},
      {"no stored count", 30, 20, 0, std::nullopt, false, true},
      {"empty stored count", 30, 20, 0, "", false, true},
      {"two cycles", 30, 20, 0, "2", false, true},
      {"twelve cycles compare as numbers", 30, 20, 0, "12", true, true},
      {"white space around the count", 30, 20, 0, " 4\n", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryManager manager;
    for (int i = 0; i < c.semantic; ++i)
      manager.put(record<mem::SemanticMemory>("s" + std::to_string(i), "x", utc(2025, 1, 1)));
    for (int i = 0; i < c.episodic; ++i)
      manager.put(record<mem::EpisodicMemory>("e" + std::to_string(i), "x", utc(2025, 1, 1)));
    // Fails the first `failing_count` count calls: 1 fails the semantic count only, 2 fails both.
    if (c.failing_count > 0) {
      manager.fail("count_memories", std::make_exception_ptr(std::runtime_error("count down")), 0, c.failing_count);
    }
    if (c.stored) manager.profile["_system.consolidation_count"] = *c.stored;
    EXPECT_EQ(run(gate(&manager)), c.expected);
    // Both counts are always asked for, even when the first one failed, and a failed count adds
    // nothing to the total.
    Lines expected_calls = {"count_memories", "count_memories"};
    if (c.reads_profile) expected_calls.push_back("get_profile_attribute");
    EXPECT_EQ(operations(manager), expected_calls);
    // The semantic count comes first, then the episodic one.
    EXPECT_EQ(manager.calls[0].args["memory_type"], "semantic");
    EXPECT_EQ(manager.calls[1].args["memory_type"], "episodic");
  }
}

TEST(PatternMiningGate, StoredCountThatIsNotAnIntegerRaises) {
  MemoryManager manager;
  // 50 semantic memories alone satisfy the count test, so the run reaches the profile read and
  // parses the stored text.
  for (int i = 0; i < 50; ++i) manager.put(record<mem::SemanticMemory>("s" + std::to_string(i), "x", utc(2025, 1, 1)));
  manager.profile["_system.consolidation_count"] = "abc";
  try {
    run(gate(&manager));
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& error) {
    // The message quotes the offending text in the form the counter's integer reader produces.
    EXPECT_EQ(std::string(error.what()), "invalid literal for int() with base 10: 'abc'");
  }
}

TEST(PatternMiningGate, FailedProfileReadReachesTheCaller) {
  MemoryManager manager;
  for (int i = 0; i < 50; ++i) manager.put(record<mem::SemanticMemory>("s" + std::to_string(i), "x", utc(2025, 1, 1)));
  // The profile read is not guarded, so its error reaches the gate's caller unchanged.
  manager.fail("get_profile_attribute", std::make_exception_ptr(std::runtime_error("profile store down")));
  try {
    run(gate(&manager));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "profile store down");
  }
}

TEST(ConsolidationCounter, FailedReadOrWriteReachesTheCaller) {
  {
    SCOPED_TRACE("failed read: nothing written");
    MemoryManager manager;
    manager.profile["_system.consolidation_count"] = "4";
    // The read fails before any arithmetic, so no write is attempted and the stored "4" stays.
    manager.fail("get_profile_attribute", std::make_exception_ptr(std::runtime_error("read failed")));
    EXPECT_THROW(run(increment(&manager)), std::runtime_error);
    EXPECT_TRUE(manager.calls_of("set_profile_attribute").empty());
    EXPECT_EQ(manager.profile["_system.consolidation_count"], "4");
  }
  {
    SCOPED_TRACE("failed write");
    MemoryManager manager;
    manager.profile["_system.consolidation_count"] = "4";
    // The write itself fails. The double keeps the old value and the error reaches the caller.
    manager.fail("set_profile_attribute", std::make_exception_ptr(std::runtime_error("write failed")));
    EXPECT_THROW(run(increment(&manager)), std::runtime_error);
    EXPECT_EQ(manager.profile["_system.consolidation_count"], "4");
  }
}

TEST(ConsolidationCounter, AddsOneOrFailsWithoutWriting) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> written;  // none: the call raises and writes nothing
  };
  // Missing and empty texts both start the count at 1. Underscore digit grouping is accepted
  // ("1_000" becomes "1001"). A fraction, a text beyond 64 bits and the 64-bit maximum, where
  // adding one would overflow, all raise.
  const std::vector<Case> cases = {
      {"first call", std::nullopt, "1"},
      {"empty value", "", "1"},
      {"four", "4", "5"},
      {"not a number", "abc", std::nullopt},
      {"a fraction", "2.5", std::nullopt},
      {"digits grouped by underscores", "1_000", "1001"},
      {"beyond 64 bits", "99999999999999999999", std::nullopt},
      {"one more would overflow", "9223372036854775807", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryManager manager;
    if (c.stored) manager.profile["_system.consolidation_count"] = *c.stored;
    if (c.written) {
      run(increment(&manager));
      EXPECT_EQ(manager.profile["_system.consolidation_count"], *c.written);
      // The write carries exactly the key and the new count as text.
      EXPECT_EQ(manager.calls_of("set_profile_attribute").at(0).args.dump(),
                R"({"key":"_system.consolidation_count","value":")" + *c.written + R"("})");
    } else {
      // std::exception catches both std::invalid_argument and std::overflow_error, which are the
      // two failure kinds the header names.
      EXPECT_THROW(run(increment(&manager)), std::exception);
      EXPECT_TRUE(manager.calls_of("set_profile_attribute").empty());
    }
  }
  // With no profile store the counter does nothing, not even a read.
  MemoryManager without_profile;
  without_profile.has_relational = false;
  run(increment(&without_profile));
  EXPECT_TRUE(without_profile.calls.empty());
}

// A stored count reads as python3.11's int() reads it: the value written
// back, or the error, is what python3.11 gives for int(text) + 1.
TEST(ConsolidationCounter, ReadsTheStoredCountAsPython311Int) {
  // The texts mix non-ASCII digits and spaces, signs, leading zeros, control characters, doubled
  // underscores, embedded spaces, a hex prefix and a 300-character text, so the two readers must
  // agree on every one.
  std::vector<std::string> texts = {"\u0663", "\u0661\u0662", " 4\n", "\u00a0+7\u3000", "1_000", "-2", "007",
                                    "\x1c" "3", "3\x1f", "1__0", "\u0663.\u0665", "3 4", "0x3", "+", "\U00011F53",
                                    std::string(300, 'a')};
  // An error quotes at most 200 characters of the text's repr.
  std::string accents;
  // 150 two-byte characters plus a newline make a repr longer than 200 characters, so the expected
  // error shows the cut-off quotation.
  for (int i = 0; i < 150; ++i) accents += "\u00e9";
  texts.push_back(accents + "\n");
  // Runs the script with the texts as a JSON file in argv[1] and reads the JSON list it writes to
  // argv[2]. Each entry is the next count as text, or "ValueError: " followed by the message.
  const Value expected = support::testing::run_python(R"(import json, sys
def next_count(text):
    try:
        return str(int(text) + 1)
    except ValueError as error:
        return "ValueError: " + str(error)
with open(sys.argv[1]) as f:
    texts = json.load(f)
with open(sys.argv[2], "w") as f:
    json.dump([next_count(t) for t in texts], f)
)", Value(texts));
  // One expected result per text, in the same order.
  ASSERT_EQ(expected.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(support::py_str_repr(texts[i]));
    MemoryManager manager;
    manager.profile["_system.consolidation_count"] = texts[i];
    std::string got;
    try {
      run(increment(&manager));
      got = manager.profile["_system.consolidation_count"];
    } catch (const std::invalid_argument& error) {
      // The prefix matches the script's format. Only std::invalid_argument is caught here, so any
      // other exception fails the test.
      got = std::string("ValueError: ") + error.what();
    }
    EXPECT_EQ(got, expected[i].get<std::string>());
  }
}

TEST(MemorySetHash, DependsOnTheIdsAlone) {
  auto s = [](const std::string& id, const std::string& content = "c") {
    return record<mem::SemanticMemory>(id, content, utc(2025, 1, 1));
  };
  // An empty list still yields a 16-digit hash.
  EXPECT_EQ(pm::_compute_memory_set_hash({}), "e3b0c44298fc1c14");
  EXPECT_EQ(pm::_compute_memory_set_hash({s("b"), s("c"), s("a")}), "a52dd81bfd5e4e66");  // "a|b|c"
  // Order and content are ignored, so the same three ids give the same hash even after one content
  // changed.
  EXPECT_EQ(pm::_compute_memory_set_hash({s("c"), s("a"), s("b", "changed")}), "a52dd81bfd5e4e66");
  // The duplicate "a" is hashed twice, so "a|a|b" differs from "a|b".
  EXPECT_EQ(pm::_compute_memory_set_hash({s("b"), s("a"), s("a")}), "fbfd8ca3ccdc04a0");  // "a|a|b"
  // Leaving out an id changes the hash.
  EXPECT_NE(pm::_compute_memory_set_hash({s("a"), s("b")}), "a52dd81bfd5e4e66");
}

// ------------------------------------------------ persistence and promotion

runtime::Task<void> persist(MemoryManager* manager, std::vector<pm::DiscoveredPattern> patterns, std::string meta) {
  // Moves the patterns and meta text into the persistence call, which takes them by value.
  co_await pm::_persist_patterns(manager, std::move(patterns), std::move(meta));
}

TEST(PatternPersistence, WritesOneEventAndQueuesPromotableRules) {
  MemoryManager manager;
  // With approval required, the approval-aware `store` queues the rule in pending_approval instead
  // of storing it outright.
  manager.require_approval = true;
  support::LogCapture capture;
  // Only the first pattern is promotable: ESTABLISHED at exactly 0.8 with a non-blank suggestion.
  // "Vim" is emerging, and "Blank" has a whitespace-only suggestion.
  run(persist(&manager,
              {make_pattern("Morning coffee", pm::PatternDurability::ESTABLISHED, 0.8, "  Offer a briefing "),
               make_pattern("Vim", pm::PatternDurability::EMERGING, 0.95, "Suggest plugins"),
               make_pattern("Blank", pm::PatternDurability::ESTABLISHED, 0.9, "   ")},
              "Steady habits"));
  // One event write, then one store call for the single promotable pattern.
  EXPECT_EQ(operations(manager), (Lines{"add_event", "store"}));
  // Each pattern becomes one line, "[durability] title: description Suggestion: text", with the
  // suggestion copied untrimmed even when blank. Lines are joined with "\n", and an "Overall: "
  // line comes last.
  EXPECT_EQ(manager.calls[0].args["content"],
            "[established] Morning coffee: Morning coffee means something Suggestion:   Offer a briefing \n"
            "[emerging] Vim: Vim means something Suggestion: Suggest plugins\n"
            "[established] Blank: Blank means something Suggestion:    \n"
            "Overall: Steady habits");
  EXPECT_EQ(manager.calls[0].args["event_type"], "pattern_mining");
  EXPECT_EQ(manager.calls[0].args["related_entities"], (Value{"memory_system", "behavioral_patterns"}));
  const Value& rule = manager.calls[1].args["memory"];
  // No bypass flag is passed, so the manager's approval rules decide the rule's fate.
  EXPECT_FALSE(manager.calls[1].args.contains("_bypass_approval"));
  EXPECT_EQ(rule["memory_type"], "procedural");
  EXPECT_EQ(rule["content"], "Morning coffee");
  EXPECT_EQ(rule["trigger"], "Morning coffee means something");
  // The action keeps the suggestion's surrounding spaces; only the promotion test trims when it
  // checks for blankness.
  EXPECT_EQ(rule["action"], "  Offer a briefing ");
  EXPECT_EQ(rule["reasoning"], "evidence of Morning coffee");
  EXPECT_EQ(rule["source"], "agent_self");
  EXPECT_EQ(rule["priority"], 10);
  ASSERT_EQ(manager.pending_approval.size(), 1u);
  // Confidence is logged with two decimals. The summary line follows the per-rule lines.
  EXPECT_EQ(capture.messages(kLogger),
            (Lines{"Pattern promoted to ProceduralRule (pending approval): 'Morning coffee' (confidence=0.80)",
                   "Pattern mining: 1 pattern(s) queued for ProceduralRule promotion"}));
}

TEST(PatternPersistence, EventTextEdgeCases) {
  struct Case {
    const char* name;
    std::vector<pm::DiscoveredPattern> patterns;
    std::string meta;
    std::string text;
  };
  // A title and description containing a line break, so the event line must hold it verbatim.
  pm::DiscoveredPattern multiline = make_pattern("Two\nlines", pm::PatternDurability::DECLINING, 0.6);
  // Without a suggestion the " Suggestion:" part is left out. Without a meta observation there is
  // no "Overall:" line. With neither patterns nor meta, an event with empty text is still written.
  const std::vector<Case> cases = {
      {"no suggestion and no meta",
       {make_pattern("A", pm::PatternDurability::EMERGING, 0.6)},
       "",
       "[emerging] A: A means something"},
      {"line breaks copied verbatim",
       {multiline},
       "m",
       "[declining] Two\nlines: Two\nlines means something\nOverall: m"},
      {"no patterns, meta only", {}, "m", "Overall: m"},
      {"no patterns and no meta", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryManager manager;
    run(persist(&manager, c.patterns, c.meta));
    // None of these patterns is promotable, so the event write is the only call.
    ASSERT_EQ(operations(manager), (Lines{"add_event"}));
    EXPECT_EQ(manager.calls[0].args["content"], c.text);
  }
}

TEST(PatternPersistence, StoreAvailabilityDecidesWhatIsWritten) {
  const std::vector<pm::DiscoveredPattern> strong = {
      make_pattern("Strong", pm::PatternDurability::ESTABLISHED, 0.9, "Do it")};
  {
    // Without a vector store the whole persistence step is skipped, promotion included, even
    // though promotion only needs the profile store.
    SCOPED_TRACE("no vector store: nothing, though promotion needs only the profile");
    MemoryManager manager;
    manager.has_vector = false;
    run(persist(&manager, strong, "m"));
    EXPECT_TRUE(manager.calls.empty());
  }
  {
    // The event is written, but promotion stores nothing without a profile store, so no summary
    // line is logged.
    SCOPED_TRACE("no profile store: the event only, no info line");
    MemoryManager manager;
    manager.has_relational = false;
    support::LogCapture capture;
    run(persist(&manager, strong, "m"));
    EXPECT_EQ(operations(manager), (Lines{"add_event"}));
    EXPECT_TRUE(capture.messages(kLogger).empty());
  }
  {
    // The event write's error is only logged, and the rule is still stored afterwards.
    SCOPED_TRACE("failing event write: warning, promotion still runs");
    MemoryManager manager;
    manager.fail("add_event", std::make_exception_ptr(std::runtime_error("disk full")));
    support::LogCapture capture;
    run(persist(&manager, strong, "m"));
    EXPECT_EQ(operations(manager), (Lines{"add_event", "store"}));
    EXPECT_EQ(capture.messages(kLogger),
              (Lines{"Failed to persist pattern mining event: disk full",
                     "Pattern promoted to ProceduralRule (pending approval): 'Strong' (confidence=0.90)",
                     "Pattern mining: 1 pattern(s) queued for ProceduralRule promotion"}));
    // The event failure is logged at warning level and comes first.
    EXPECT_EQ(capture.records()[0].level, support::Level::warning);
  }
}

TEST(PatternPromotion, PromotesOnlyEstablishedConfidentActionablePatterns) {
  struct Case {
    const char* name;
    pm::DiscoveredPattern pattern;
    bool promotable;
  };
  using D = pm::PatternDurability;
  // 0.8 is promotable but 0.79 is not. Only ESTABLISHED qualifies, and a suggestion of spaces,
  // tabs and newlines counts as blank, like a missing one.
  const std::vector<Case> cases = {
      {"established at exactly 0.8", make_pattern("t", D::ESTABLISHED, 0.8, "act"), true},
      {"established at 1.0", make_pattern("t", D::ESTABLISHED, 1.0, "act"), true},
      {"confidence 0.79", make_pattern("t", D::ESTABLISHED, 0.79, "act"), false},
      {"emerging", make_pattern("t", D::EMERGING, 0.95, "act"), false},
      {"declining", make_pattern("t", D::DECLINING, 0.95, "act"), false},
      {"blank suggestion", make_pattern("t", D::ESTABLISHED, 0.95, " \t\n"), false},
      {"no suggestion", make_pattern("t", D::ESTABLISHED, 0.95), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pm::_is_promotable_to_rule(c.pattern), c.promotable);
  }
}

runtime::Task<int> promote(MemoryManager* manager, std::vector<pm::DiscoveredPattern> patterns) {
  // Gives the number of rules actually stored, so the caller can tell a skipped failure apart from
  // a success.
  co_return co_await pm::_promote_patterns_to_rules(manager, std::move(patterns));
}

TEST(PatternPromotion, FailedRuleIsSkippedAndTheRestStored) {
  MemoryManager manager;
  // Lets the first store through and fails the second. Since "Weak" never reaches store, the
  // failing call is the one for "It's second".
  manager.fail("store", std::make_exception_ptr(std::runtime_error("review queue full")), 1, 1);
  support::LogCapture capture;
  using D = pm::PatternDurability;
  const int count = run(promote(
      &manager,
      {make_pattern("First", D::ESTABLISHED, 0.9, "a"), make_pattern("Weak", D::EMERGING, 0.9, "a"),
       make_pattern("It's second", D::ESTABLISHED, 0.85, "b"), make_pattern("Third", D::ESTABLISHED, 0.999, "c")}));
  // Two of the three promotable patterns are stored. The failure is skipped, not raised, and
  // "Third" is still tried.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(manager.memories().size(), 2u);
  // The title holding an apostrophe appears in double quotes in the failure line. 0.999 is logged
  // as 1.00 at two decimals.
  EXPECT_EQ(capture.messages(kLogger),
            (Lines{"Pattern promoted to ProceduralRule (pending approval): 'First' (confidence=0.90)",
                   "Failed to promote pattern \"It's second\" to ProceduralRule: review queue full",
                   "Pattern promoted to ProceduralRule (pending approval): 'Third' (confidence=1.00)"}));
  MemoryManager without_profile;
  without_profile.has_relational = false;
  // Without a profile store promotion gives 0 and makes no store call.
  EXPECT_EQ(run(promote(&without_profile, {make_pattern("First", D::ESTABLISHED, 0.9, "a")})), 0);
  EXPECT_TRUE(without_profile.calls.empty());
}

// ------------------------------------------------------------ history reads

runtime::Task<std::optional<support::DateTime>> stamp_and_read(MemoryManager* manager,
                                                               std::optional<support::DateTime> ts) {
  // Writes the stamp only when one is given, then always reads it back, so one helper covers the
  // write, the read and both together.
  if (ts) co_await pm::_update_discovery_timestamp(manager, *ts);
  co_return co_await pm::get_last_pattern_mining_at(manager);
}

TEST(PatternHistory, LastRunTimeRoundTripsWithItsOffset) {
  MemoryManager manager;
  // 250000 microseconds at offset 0, which makes the stamp zone-aware UTC.
  support::DateTime ts{2025, 1, 31, 8, 15, 0, 250000, 0};
  std::optional<support::DateTime> read = run(stamp_and_read(&manager, ts));
  // Stored as ISO-8601 with a six-digit fraction and a "+00:00" offset.
  EXPECT_EQ(manager.profile["_system.last_pattern_mining_at"], "2025-01-31T08:15:00.250000+00:00");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->isoformat(), "2025-01-31T08:15:00.250000+00:00");

  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> expected;
  };
  // Missing, empty and unparsable texts all read as none. A naive text stays naive, and a non-UTC
  // offset is kept as stored, not converted.
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, std::nullopt},
      {"empty text", "", std::nullopt},
      {"not a date", "yesterday", std::nullopt},
      {"naive text stays naive", "2025-02-01T10:00:00", "2025-02-01T10:00:00"},
      {"other offset kept", "2025-02-01T10:00:00+05:30", "2025-02-01T10:00:00+05:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryManager stored;
    if (c.stored) stored.profile["_system.last_pattern_mining_at"] = *c.stored;
    std::optional<support::DateTime> got = run(stamp_and_read(&stored, std::nullopt));
    EXPECT_EQ(got ? std::optional<std::string>(got->isoformat()) : std::nullopt, c.expected);
  }
}

TEST(PatternHistory, FailedProfileReadOfTheLastRunReachesTheCaller) {
  MemoryManager manager;
  manager.profile["_system.last_pattern_mining_at"] = "2025-01-31T08:15:00+00:00";
  // The profile read in get_last_pattern_mining_at is not guarded, so its error reaches the caller
  // and nothing is logged.
  manager.fail("get_profile_attribute", std::make_exception_ptr(std::runtime_error("profile store down")));
  support::LogCapture capture;
  EXPECT_THROW(run(stamp_and_read(&manager, std::nullopt)), std::runtime_error);
  EXPECT_TRUE(capture.messages(kLogger).empty());
}

TEST(PatternHistory, TimestampWriteNeedsProfileAndLogsItsFailure) {
  support::DateTime ts{2025, 1, 31, 8, 15, 0, 0, 0};
  MemoryManager without_profile;
  without_profile.has_relational = false;
  // Without a profile store the write is skipped and the read gives none, again without any call.
  EXPECT_EQ(run(stamp_and_read(&without_profile, ts)), std::nullopt);
  EXPECT_TRUE(without_profile.calls.empty());

  MemoryManager failing;
  failing.profile["_system.last_pattern_mining_at"] = "2024-12-01T00:00:00+00:00";
  failing.fail("set_profile_attribute", std::make_exception_ptr(std::runtime_error("read-only")));
  support::LogCapture capture;
  // The failed write is logged and not raised, so the read still returns the older stamp.
  std::optional<support::DateTime> read = run(stamp_and_read(&failing, ts));
  EXPECT_EQ(capture.messages(kLogger), (Lines{"Failed to update pattern mining timestamp: read-only"}));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->isoformat(), "2024-12-01T00:00:00+00:00");
}

runtime::Task<Lines> recent(MemoryManager* manager, std::optional<int> limit) {
  // Passes no limit when none is given, so the default of 5 is used.
  if (limit) co_return co_await pm::get_recent_patterns(manager, *limit);
  co_return co_await pm::get_recent_patterns(manager);
}

TEST(PatternHistory, RecentPatternsKeepStoreOrderAndDropEmptyTexts) {
  MemoryManager manager;
  // Events live in the episodic collection named by the config; the expected scroll arguments
  // below show it as "episodic_memories".
  const std::string events = manager._config.episodic_collection;
  // Adds the rows straight to the vector double, so they are present without any recorded manager
  // call. The double returns them in insertion order.
  manager._vector->add(events, {"1", "newer", {{"event_type", "pattern_mining"}}});
  manager._vector->add(events, {"2", "", {{"event_type", "pattern_mining"}}});
  manager._vector->add(events, {"3", "a consolidation", {{"event_type", "consolidation"}}});
  manager._vector->add(events, {"4", "older", {{"event_type", "pattern_mining"}}});
  support::LogCapture capture;
  EXPECT_EQ(run(recent(&manager, std::nullopt)), (Lines{"newer", "older"}));
  // The scroll is filtered by event_type, so the "consolidation" row never comes back.
  EXPECT_EQ(manager._vector->calls.at(0).args.dump(),
            R"({"collection":"episodic_memories","limit":5,"filters":{"event_type":"pattern_mining"}})");
  EXPECT_EQ(run(recent(&manager, 2)), (Lines{"newer"}));  // the store's limit applies before the drop
  EXPECT_EQ(manager._vector->calls.at(1).args["limit"], 2);

  // A failed scroll gives an empty list with nothing logged.
  manager._vector->fail("scroll", std::make_exception_ptr(std::runtime_error("timeout")));
  EXPECT_EQ(run(recent(&manager, std::nullopt)), Lines{});
  EXPECT_TRUE(capture.messages(kLogger).empty());

  // A manager without a vector store and one with a null vector pointer both give an empty list.
  manager.has_vector = false;
  EXPECT_EQ(run(recent(&manager, std::nullopt)), Lines{});
  manager.has_vector = true;
  manager._vector = nullptr;
  EXPECT_EQ(run(recent(&manager, std::nullopt)), Lines{});
}

// ------------------------------------------------------------------ the run

const std::string kSystemPrompt =
    "You are a behavioral pattern analyst. Given a user's accumulated memories, consolidation insights, and "
    "knowledge claims, identify cross-cycle behavioral patterns the user may not be aware of.\n"
    "\n"
    "Focus on:\n"
    "1. **Recurring work habits** \xE2\x80\x94 repeated actions, schedules, or routines visible across multiple "
    "sessions\n"
    "2. **Knowledge evolution** \xE2\x80\x94 topics where the user's understanding has shifted over time\n"
    "3. **Unresolved threads** \xE2\x80\x94 questions, concerns, or tasks that appear repeatedly without closure\n"
    "4. **Preference drift** \xE2\x80\x94 changes in tool choices, frameworks, or approaches over time\n"
    "5. **Blind spots** \xE2\x80\x94 important areas that appear in context but the user never directly addresses\n"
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

// Three memories (two with equal times), one insight, two claims.
void seed_small(MatureManager& manager) {
  // s2 and e1 share one creation time, and the prompt keeps s2 before e1, the order in which they
  // were listed (semantic before episodic).
  manager.put(record<mem::SemanticMemory>("s1", "Prefers dark roast coffee", utc(2025, 1, 10, 9)));
  manager.put(record<mem::SemanticMemory>("s2", "Uses vim", utc(2025, 1, 20, 18, 30)));
  manager.put(record<mem::EpisodicMemory>("e1", "Debugged the build on Friday", utc(2025, 1, 20, 18, 30)));
  // The search returns one tagged hit and one untagged one, so only "Coffee every morning" counts
  // as an insight and insight_count is 1.
  manager.script_search(
      {mem::MemorySearchResult{"i1", record<mem::SemanticMemory>("i1", "Coffee every morning", utc(2025, 1, 1),
                                                                 {"memory", "consolidation-insight"})},
       mem::MemorySearchResult{"i2", record<mem::SemanticMemory>("i2", "untagged", utc(2025, 1, 1))}});
  // The empty claim is dropped, the numeric 42 is written as "42", and the "Person" node is never
  // returned because the query asks for the "Claim" label.
  manager._graph->add({"c1", {"Claim"}, {{"content", "User works remotely"}}});
  manager._graph->add({"c2", {"Claim"}, {{"content", ""}}});
  manager._graph->add({"c3", {"Claim"}, {{"content", 42}}});
  manager._graph->add({"c4", {"Person"}, {{"content", "not a claim"}}});
}

// Newest first. Each line is "- [date] (kind) content", a blank line precedes each section
// heading, and the closing request follows the last section.
const char* kSmallPrompt =
    "Analysis date: 2025-01-31\n"
    "\n"
    "## Recent Memories (sorted by recency)\n"
    "- [2025-01-20] (semantic) Uses vim\n"
    "- [2025-01-20] (episodic) Debugged the build on Friday\n"
    "- [2025-01-10] (semantic) Prefers dark roast coffee\n"
    "\n"
    "## Consolidation Insights (from past maintenance cycles)\n"
    "- Coffee every morning\n"
    "\n"
    "## Knowledge Claims (from claim graph)\n"
    "- User works remotely\n"
    "- 42\n"
    "\n"
    "Analyze these memories and identify cross-cycle behavioral patterns.";

TEST(PatternMiningRun, CompletedRunSendsPromptsStoresAndStampsThenSkipsUnchangedSet) {
  MatureManager manager;
  manager.require_approval = true;
  seed_small(manager);
  FakeChatModel model;
  // "Noise" at 0.3 falls below the keep threshold; the tests elsewhere show 0.5 kept and 0.49
  // dropped. Only the coffee pattern is established, confident and actionable.
  model.reply({{"patterns",
                {pattern("Morning coffee ritual", "established", 0.9, "Offer a morning briefing"),
                 pattern("Editor loyalty", "emerging", 0.6), pattern("Noise", "emerging", 0.3)}},
               {"meta_observation", "Steady habits"}});
  support::LogCapture capture;
  pm::PatternReport report = run(mine(&manager, &model));

  // One model call with two messages, the system message first.
  ASSERT_EQ(model.calls.size(), 1u);
  ASSERT_EQ(model.calls[0].size(), 2u);
  EXPECT_EQ(model.calls[0][0]->type(), "system");
  EXPECT_EQ(text_of(model.calls[0][0]), kSystemPrompt);
  EXPECT_EQ(std::string(pm::SYSTEM_PROMPT), kSystemPrompt);
  EXPECT_EQ(model.calls[0][1]->type(), "human");
  EXPECT_EQ(text_of(model.calls[0][1]), kSmallPrompt);
  // The fake model records the schema it was asked to follow.
  ASSERT_EQ(model.schemas.size(), 1u);
  EXPECT_EQ(model.schemas[0], pm::PatternMiningResponse::json_schema());

  // The order is the gate (two counts and a profile read), two listings, the stored-hash read, the
  // insight search, the event, the rule, then the timestamp and hash writes. The claim query goes
  // to the graph double and is not in this list.
  EXPECT_EQ(operations(manager), (Lines{"count_memories", "count_memories", "get_profile_attribute", "list_memories",
                                        "list_memories", "get_profile_attribute", "search", "add_event", "store",
                                        "set_profile_attribute", "set_profile_attribute"}));
  // Each memory type is listed with a limit of 200.
  EXPECT_EQ(manager.calls[3].args.dump(), R"({"memory_type":"semantic","limit":200})");
  EXPECT_EQ(manager.calls[4].args.dump(), R"({"memory_type":"episodic","limit":200})");
  EXPECT_EQ(manager.calls[5].args.dump(), R"({"key":"_system.pattern_mining_memory_hash"})");
  EXPECT_EQ(manager.calls[6].args.dump(), R"({"query":"consolidation insight pattern observation","limit":30})");
  EXPECT_EQ(manager._graph->calls.at(0).args.dump(), R"({"labels":["Claim"],"filters":{},"limit":30})");
  EXPECT_EQ(manager.calls[7].args["content"],
            "[established] Morning coffee ritual: Morning coffee ritual means something Suggestion: Offer a morning "
            "briefing\n[emerging] Editor loyalty: Editor loyalty means something\nOverall: Steady habits");
  // Exactly one rule is waiting for approval, from the coffee pattern.
  EXPECT_EQ(manager.pending_approval.size(), 1u);
  // The last-run stamp is the run's start, which is the wall time set in run().
  EXPECT_EQ(manager.profile["_system.last_pattern_mining_at"], "2025-01-31T08:15:00.250000+00:00");
  EXPECT_EQ(manager.profile["_system.pattern_mining_memory_hash"], "e6c335e4e78e68b2");  // "e1|s1|s2"

  EXPECT_FALSE(report.skipped);
  EXPECT_EQ(report.skip_reason, "");
  ASSERT_EQ(report.patterns.size(), 2u);
  EXPECT_EQ(report.patterns[0].title, "Morning coffee ritual");
  EXPECT_EQ(report.patterns[1].title, "Editor loyalty");
  EXPECT_EQ(report.meta_observation, "Steady habits");
  EXPECT_EQ(report.memory_count, 3);
  EXPECT_EQ(report.insight_count, 1);
  // Nothing slept on the paused clock, so the measured duration is 0.
  EXPECT_EQ(report.duration_ms, 0.0);
  // The completion line comes last and reports the kept patterns, the memory count, the insights
  // and the whole milliseconds.
  EXPECT_EQ(capture.messages(kLogger),
            (Lines{"Pattern promoted to ProceduralRule (pending approval): 'Morning coffee ritual' (confidence=0.90)",
                   "Pattern mining: 1 pattern(s) queued for ProceduralRule promotion",
                   "Pattern mining complete: patterns=2 memory_count=3 insights=1 (0ms)"}));

  // The event just written is an episodic memory too, so the next listing
  // would differ; take it out to list the same IDs again (one content
  // changed): no search, no model call, no write.
  std::string event_id;
  // Finds the "pattern_mining" event the first run wrote, so it can be removed before the second
  // run.
  for (const mem::MemoryPtr& held : manager.memories()) {
    if (const auto* event = held->as<mem::EpisodicMemory>(); event && event->event_type == "pattern_mining") {
      event_id = event->id;
    }
  }
  ASSERT_FALSE(event_id.empty());
  // After the delete, the listing gives the same three ids that the stored hash was computed from.
  EXPECT_TRUE(run(manager.delete_memory("episodic_memories", {event_id})));
  // A content change does not affect the hash, so the set still counts as unchanged.
  manager.peek("s1")->content = "Prefers green tea now";
  // Clears the call log and the capture so the assertions below see the second run only.
  manager.calls.clear();
  capture.clear();
  pm::PatternReport again = run(mine(&manager, &model));
  // The skip report still carries memory_count 3. insight_count is 0 because the run stops before
  // insights are collected.
  EXPECT_EQ(support::dump_json(again.to_dict()),
            R"({"patterns": [], "meta_observation": "", "memory_count": 3, "insight_count": 0, )"
            R"("duration_ms": 0.0, "skipped": true, "skip_reason": "memory set unchanged since last discovery"})");
  // The second run stops right after the stored-hash read, with no search, no event and no write.
  EXPECT_EQ(operations(manager), (Lines{"count_memories", "count_memories", "get_profile_attribute", "list_memories",
                                        "list_memories", "get_profile_attribute"}));
  // The graph was queried only once in total, which shows the second run made no claim query.
  EXPECT_EQ(manager._graph->calls.size(), 1u);  // the first run's query only
  EXPECT_EQ(model.calls.size(), 1u);
  EXPECT_EQ(capture.messages(kLogger), (Lines{"Pattern mining: memory set unchanged, skipping LLM call"}));
}

TEST(PatternMiningRun, ClosedGateSkipsBeforeListing) {
  MemoryManager manager;  // holds no memories
  FakeChatModel model;
  support::LogCapture capture;
  // With no memories the counts total 0, so the gate closes before the profile is read at all.
  pm::PatternReport report = run(mine(&manager, &model));
  EXPECT_EQ(support::dump_json(report.to_dict()),
            R"({"patterns": [], "meta_observation": "", "memory_count": 0, "insight_count": 0, )"
            R"("duration_ms": 0.0, "skipped": true, "skip_reason": "memory system not yet mature enough"})");
  // Only the two counts are made, and nothing is logged for a closed gate.
  EXPECT_EQ(operations(manager), (Lines{"count_memories", "count_memories"}));
  EXPECT_TRUE(model.calls.empty());
  EXPECT_TRUE(capture.messages(kLogger).empty());
}

TEST(PatternMiningRun, StoredHashDecidesTheUnchangedSkip) {
  // With nothing listed the set is the empty set, whose hash is e3b0c44298fc1c14.
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool model_called;
  };
  // Each case uses an empty MatureManager, so only the stored hash varies. A skip needs an exact
  // match with the computed hash.
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, true},
      {"empty stored hash never matches", "", true},
      {"another set", "0123456789abcdef", true},
      {"same set", "e3b0c44298fc1c14", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatureManager manager;
    if (c.stored) manager.profile["_system.pattern_mining_memory_hash"] = *c.stored;
    FakeChatModel model;
    // An empty answer is still a completed run, so the hash gets stored.
    model.reply({{"patterns", Value::array()}});
    pm::PatternReport report = run(mine(&manager, &model));
    EXPECT_EQ(model.calls.size(), c.model_called ? 1u : 0u);
    EXPECT_EQ(report.skipped, !c.model_called);
  }
}

TEST(PatternMiningRun, FailedModelCallWritesNothingAndIsRetried) {
  MatureManager manager;
  seed_small(manager);
  FakeChatModel model;
  // Queued answers are given in order: this call fails, and the reply below answers the retry.
  model.fail(std::make_exception_ptr(std::runtime_error("rate limited")));
  model.reply({{"patterns", Value::array()}, {"meta_observation", "quiet"}});
  support::LogCapture capture;
  pm::PatternReport report = run(mine(&manager, &model));
  // The counts come from before the model call. Nothing kept is reported, and the reason carries
  // the error text.
  EXPECT_EQ(support::dump_json(report.to_dict()),
            R"({"patterns": [], "meta_observation": "", "memory_count": 3, "insight_count": 1, )"
            R"("duration_ms": 0.0, "skipped": true, "skip_reason": "LLM call failed: rate limited"})");
  // Nothing is stored on failure, the memory-set hash included, so the next run is not skipped as
  // unchanged.
  EXPECT_TRUE(manager.calls_of("add_event").empty());
  EXPECT_TRUE(manager.calls_of("set_profile_attribute").empty());
  EXPECT_EQ(capture.messages(kLogger), (Lines{"Pattern mining LLM call failed: rate limited"}));
  EXPECT_EQ(capture.records()[0].level, support::Level::warning);

  // The same memory set runs again and the second queued answer completes it.
  pm::PatternReport retried = run(mine(&manager, &model));
  EXPECT_EQ(model.calls.size(), 2u);
  EXPECT_FALSE(retried.skipped);
  EXPECT_EQ(retried.meta_observation, "quiet");
}

TEST(PatternMiningRun, AnswerThatFailsValidationIsAFailedCall) {
  MatureManager manager;
  FakeChatModel model;
  // Confidence 1.5 breaks the schema bound.
  model.reply({{"patterns", {pattern("Too sure", "established", 1.5)}}});
  pm::PatternReport report = run(mine(&manager, &model));
  EXPECT_TRUE(report.skipped);
  // An answer that fails validation ends the run the same way a failed call does, with the
  // validation message behind the "LLM call failed: " prefix.
  EXPECT_EQ(report.skip_reason,
            "LLM call failed: PatternMiningResponse.patterns[0].confidence: input should be less than or equal to "
            "1.0, got 1.5");
  // Neither the stamp nor the hash is written, so the run will be tried again.
  EXPECT_TRUE(manager.calls_of("set_profile_attribute").empty());
}

TEST(PatternMiningRun, KeepsConfidentPatternsThresholdFirstThenCutAtFive) {
  MatureManager manager;
  FakeChatModel model;
  Value patterns = Value::array();
  // Seven patterns, with confidences in this order. One falls below the keep threshold and two are
  // at or above 0.9.
  for (double confidence : {0.9, 0.4, 0.5, 0.6, 0.7, 0.8, 0.95}) {
    // py_float_repr gives the shortest text form of a double, so the titles read "p0.9", "p0.4"
    // and so on.
    patterns.push_back(pattern("p" + support::py_float_repr(confidence), "emerging", confidence));
  }
  model.reply({{"patterns", patterns}, {"meta_observation", "m"}});
  pm::PatternReport report = run(mine(&manager, &model));
  Lines titles;
  for (const pm::DiscoveredPattern& kept : report.patterns) titles.push_back(kept.title);
  // 0.4 is dropped first, then the first five survivors are kept in answer order. 0.95, sixth
  // among them, is cut even though it is the most confident, because there is no sort by
  // confidence.
  EXPECT_EQ(titles, (Lines{"p0.9", "p0.5", "p0.6", "p0.7", "p0.8"}));
  // The event text has one line per kept pattern plus the meta line, which is 6.
  EXPECT_EQ(Lines(support::splitlines(manager.calls_of("add_event").at(0).args["content"].get<std::string>())).size(),
            6u);  // five pattern lines and the "Overall: " line
}

TEST(PatternMiningRun, NoKeptPatternStillStampsAndTheNextRunSkips) {
  MatureManager manager;
  seed_small(manager);
  FakeChatModel model;
  // 0.49 is just below the keep threshold, so even an established pattern with a suggestion is
  // dropped.
  model.reply({{"patterns", {pattern("Weak", "established", 0.49, "x")}}, {"meta_observation", "Nothing firm"}});
  support::LogCapture capture;
  pm::PatternReport report = run(mine(&manager, &model));
  EXPECT_FALSE(report.skipped);
  EXPECT_FALSE(report.has_patterns());
  EXPECT_EQ(report.meta_observation, "Nothing firm");
  // With no kept pattern there is no event and no rule.
  EXPECT_TRUE(manager.calls_of("add_event").empty());
  EXPECT_TRUE(manager.calls_of("store").empty());
  // The stamp and the hash are still written, so the next run over the same set is skipped without
  // a model call.
  EXPECT_EQ(manager.calls_of("set_profile_attribute").size(), 2u);
  EXPECT_EQ(capture.messages(kLogger), (Lines{"Pattern mining complete: patterns=0 memory_count=3 insights=1 (0ms)"}));
  EXPECT_TRUE(run(mine(&manager, &model)).skipped);
  EXPECT_EQ(model.calls.size(), 1u);
}

TEST(PatternMiningRun, FailedListingLeavesThatTypeOut) {
  MatureManager manager;
  seed_small(manager);
  // The semantic listing goes through and the episodic one fails, so only s1 and s2 are read.
  manager.fail("list_memories", std::make_exception_ptr(std::runtime_error("index offline")), 1, 1);
  FakeChatModel model;
  model.reply({{"patterns", Value::array()}});
  support::LogCapture capture;
  pm::PatternReport report = run(mine(&manager, &model));
  // The failed listing is logged and its type left out. The run goes on with the two semantic
  // memories.
  EXPECT_EQ(report.memory_count, 2);
  EXPECT_EQ(capture.messages(kLogger).at(0), "Pattern mining: failed to list episodic: index offline");
  // The stored hash covers only what was read, so the next run, if both listings succeed, sees a
  // changed set.
  EXPECT_EQ(manager.profile["_system.pattern_mining_memory_hash"], "02a18fa6d2f8eb3a");  // "s1|s2"
}

// A listing that failed with nothing read is a failed read, not an empty
// memory set: no model call and nothing written, so the next run tries again.
TEST(PatternMiningRun, NothingReadBecauseListingsFailedIsAFailedRead) {
  struct Case {
    const char* name;
    int failing;  // listings failing from the first one on
    std::string skip_reason;
    Lines warnings;
  };
  // In the second case the episodic listing succeeds but the empty MatureManager holds nothing, so
  // nothing is read and the semantic failure alone forms the reason.
  const std::vector<Case> cases = {
      {"both listings fail", 2, "memory listing failed: semantic: index offline; episodic: index offline",
       {"Pattern mining: failed to list semantic: index offline",
        "Pattern mining: failed to list episodic: index offline"}},
      {"semantic fails, episodic holds nothing", 1, "memory listing failed: semantic: index offline",
       {"Pattern mining: failed to list semantic: index offline"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatureManager manager;
    // Fails the first `failing` listings counting from the semantic one.
    manager.fail("list_memories", std::make_exception_ptr(std::runtime_error("index offline")), 0, c.failing);
    FakeChatModel model;
    model.reply({{"patterns", Value::array()}});
    support::LogCapture capture;
    pm::PatternReport report = run(mine(&manager, &model));
    EXPECT_EQ(support::dump_json(report.to_dict()),
              R"({"patterns": [], "meta_observation": "", "memory_count": 0, "insight_count": 0, )"
              R"("duration_ms": 0.0, "skipped": true, "skip_reason": ")" + c.skip_reason + R"("})");
    EXPECT_TRUE(model.calls.empty());
    // The run stops after the listings: there is no stored-hash read, no search and no writes.
    EXPECT_EQ(operations(manager), (Lines{"count_memories", "count_memories", "get_profile_attribute",
                                          "list_memories", "list_memories"}));
    EXPECT_EQ(capture.messages(kLogger), c.warnings);
  }
}

TEST(PatternMiningRun, EmptyListingsGoOnWithAnEmptySet) {
  MatureManager manager;
  // No graph store means no claim query and so no claims section.
  manager.has_graph = false;
  FakeChatModel model;
  model.reply({{"patterns", Value::array()}});
  support::LogCapture capture;
  pm::PatternReport report = run(mine(&manager, &model));
  EXPECT_EQ(report.memory_count, 0);
  ASSERT_EQ(model.calls.size(), 1u);
  // The memory heading is written even with no memories. The insight and claim sections are left
  // out because they are empty.
  EXPECT_EQ(text_of(model.calls[0][1]),
            "Analysis date: 2025-01-31\n\n## Recent Memories (sorted by recency)\n\n"
            "Analyze these memories and identify cross-cycle behavioral patterns.");
  EXPECT_EQ(capture.messages(kLogger),
            (Lines{"Pattern mining complete: patterns=0 memory_count=0 insights=0 (0ms)"}));
}

TEST(PatternMiningRun, MissingModelClientIsAFailedCall) {
  FakeChatModel clientless;
  // The model then gives no structured client, so the call fails with the error text shown in the
  // case below.
  clientless.gives_structured_client = false;
  const struct {
    const char* name;
    chat::BaseChatModel* llm;
    std::string error;
  } cases[] = {
      {"null model", nullptr, "llm is required"},
      {"model without a structured client", &clientless, "'NoneType' object has no attribute 'ainvoke'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MatureManager manager;
    support::LogCapture capture;
    pm::PatternReport report = run(mine(&manager, c.llm));
    EXPECT_TRUE(report.skipped);
    EXPECT_EQ(report.skip_reason, "LLM call failed: " + c.error);
    // The failure is logged with the same text as the skip reason.
    EXPECT_EQ(capture.messages(kLogger), (Lines{"Pattern mining LLM call failed: " + c.error}));
    // No stamp and no hash are written, so the run will be tried again.
    EXPECT_TRUE(manager.calls_of("set_profile_attribute").empty());
  }
}

TEST(PatternMiningRun, CreationTimesThatCannotBeComparedEndTheRun) {
  MatureManager manager;
  manager.put(record<mem::SemanticMemory>("s1", "zoned", utc(2025, 1, 10)));
  // An offset of std::nullopt makes this creation time naive, and it cannot be ordered against the
  // zoned one above.
  manager.put(record<mem::EpisodicMemory>("e1", "naive", support::DateTime{2025, 1, 11, 0, 0, 0, 0, std::nullopt}));
  FakeChatModel model;
  model.reply({{"patterns", Value::array()}});
  // The sort is not guarded: the TypeError ends the run before the prompt is built or the model is
  // called.
  EXPECT_THROW(run(mine(&manager, &model)), support::TypeError);
  EXPECT_TRUE(model.calls.empty());
  EXPECT_TRUE(manager.calls_of("set_profile_attribute").empty());
}

TEST(PatternMiningRun, ListsAtMost200PerTypeAndPromptsTheNewest100) {
  MatureManager manager;
  manager.has_graph = false;
  const support::DateTime base = utc(2024, 6, 1);
  // Memories are one minute apart, with each episodic one 30 seconds after its semantic twin. All
  // 500 fall on one day, so every line has the same date.
  for (int i = 0; i < 250; ++i) {
    manager.put(record<mem::SemanticMemory>("s" + std::to_string(i), "s" + std::to_string(i),
                                            support::add_seconds(base, 60.0 * i)));
    manager.put(record<mem::EpisodicMemory>("e" + std::to_string(i), "e" + std::to_string(i),
                                            support::add_seconds(base, 60.0 * i + 30)));
  }
  FakeChatModel model;
  model.reply({{"patterns", Value::array()}});
  pm::PatternReport report = run(mine(&manager, &model));
  // The limit of 200 per type caps the set at 400.
  EXPECT_EQ(report.memory_count, 400);
  Lines memory_lines;
  for (const std::string& line : support::splitlines(text_of(model.calls.at(0)[1]))) {
    if (line.rfind("- [", 0) == 0) memory_lines.push_back(line);
  }
  // The prompt lists only the first 100 of the sorted memories.
  ASSERT_EQ(memory_lines.size(), 100u);
  // The double lists indices 0 to 199 of each type, so the newest listed memory is e199. The 100
  // lines then alternate episodic and semantic from index 199 down to 150.
  EXPECT_EQ(memory_lines.front(), "- [2024-06-01] (episodic) e199");
  EXPECT_EQ(memory_lines[1], "- [2024-06-01] (semantic) s199");
  EXPECT_EQ(memory_lines.back(), "- [2024-06-01] (semantic) s150");
}

// Holds the memory-set hash write until `hash_release` is set.
class HashWriteBlockingManager : public MatureManager {
 public:
  // While this is null, no write is held.
  std::shared_ptr<runtime::Event> hash_release;
  runtime::Task<void> set_profile_attribute(std::string key, std::string value) override {
    // Only the memory-set hash write waits; the timestamp write goes straight through.
    if (hash_release && key == pm::PROFILE_KEY_MEMORY_SET_HASH) co_await hash_release->wait();
    co_await MemoryManager::set_profile_attribute(std::move(key), std::move(value));
  }
};

// Runs `task` as its own task, lets a second of paused time pass, sets
// `release` and gives the task's result.
template <class T>
runtime::Task<T> released_after(runtime::Task<T> task, std::shared_ptr<runtime::Event> release, double seconds) {
  // Spawned, so the run makes progress while this task sleeps.
  auto handle = runtime::spawn(std::move(task));
  // On the paused clock this moves simulated time forward, which the run's duration then measures.
  co_await runtime::sleep(seconds);
  // Lets the held call finish so the spawned run can complete.
  release->set();
  co_return co_await handle;
}

TEST(PatternMiningRun, DurationIsMeasuredAndTheLastRunTimeIsTheStart) {
  struct Case {
    const char* name;
    bool answered;
  };
  for (const Case& c : {Case{"answered", true}, Case{"model call failed", false}}) {
    SCOPED_TRACE(c.name);
    MatureManager manager;
    seed_small(manager);
    FakeChatModel model;
    auto release = std::make_shared<runtime::Event>();
    if (c.answered) {
      // The answer is held until release, so 1.5 s of simulated time pass inside the model call.
      model.reply({{"patterns", {pattern("Habit", "emerging", 0.7)}}}, release);
    } else {
      model.fail(std::make_exception_ptr(std::runtime_error("upstream timeout")), release);
    }
    support::LogCapture capture;
    // The duration is measured for a failed call too, so both cases report 1500 ms.
    pm::PatternReport report = run(released_after(pm::run_pattern_mining(&manager, &model), release, 1.5));
    EXPECT_DOUBLE_EQ(report.duration_ms, 1500.0);
    EXPECT_EQ(report.skipped, !c.answered);
    if (c.answered) {
      // The stamp is the run's start, not the time the model answered 1.5 s later.
      EXPECT_EQ(manager.profile["_system.last_pattern_mining_at"], "2025-01-31T08:15:00.250000+00:00");
      EXPECT_EQ(capture.messages(kLogger).back(), "Pattern mining complete: patterns=1 memory_count=3 insights=1 (1500ms)");
    } else {
      EXPECT_EQ(report.skip_reason, "LLM call failed: upstream timeout");
      EXPECT_TRUE(manager.calls_of("set_profile_attribute").empty());
    }
  }
}

// Runs `task` as its own task, cancels it after a second of paused time and
// tells whether it ended cancelled.
template <class T>
runtime::Task<bool> cancelled_while_blocked(runtime::Task<T> task) {
  auto handle = runtime::spawn(std::move(task));
  co_await runtime::sleep(1.0);
  // Gives true only if the spawned task ended cancelled and not with a result or another error.
  co_return co_await runtime::testing::cancel_and_await(handle);
}

TEST(PatternMiningRun, CancellationPassesThroughEveryGuard) {
  // Each case holds the run at one guarded await and cancels it there.
  const Lines blocked_at = {"count_memories", "list_memories", "search",        "find_nodes",
                            "model call",     "add_event",     "store",         "set_profile_attribute",
                            "memory-set hash write"};
  for (const std::string& where : blocked_at) {
    SCOPED_TRACE(where);
    HashWriteBlockingManager manager;
    seed_small(manager);
    auto release = std::make_shared<runtime::Event>();
    FakeChatModel model;
    const Value answer = {{"patterns", {pattern("Strong", "established", 0.9, "Act on it")}}, {"meta_observation", "m"}};
    // Only for this case is the model's answer held; in all the others the model answers at once.
    if (where == "model call") {
      model.reply(answer, release);
    } else {
      model.reply(answer);
    }
    // The claim query runs on the graph double, so that double must hold it.
    if (where == "find_nodes") {
      manager._graph->block(where, release);
    } else if (where == "memory-set hash write") {
      // Holds only the last write, after the timestamp write has gone through.
      manager.hash_release = release;
    } else if (where != "model call") {
      // Every other name is held by the manager double's own hook.
      manager.block(where, release);
    }
    support::LogCapture capture;
    EXPECT_TRUE(run(cancelled_while_blocked(pm::run_pattern_mining(&manager, &model))));
    // No warning means no guard treated the cancellation as a failure. No completion line means
    // the run did not go on to finish.
    for (const support::LogRecord& logged : capture.records()) {
      EXPECT_NE(logged.level, support::Level::warning) << logged.message;
      EXPECT_EQ(logged.message.rfind("Pattern mining complete", 0), std::string::npos) << logged.message;
    }
    // The hash is never stored, so a later run is not skipped as unchanged.
    EXPECT_EQ(manager.profile.count("_system.pattern_mining_memory_hash"), 0u);
  }
}

TEST(PatternHistory, CancellationPassesThroughTheRecentPatternsGuard) {
  MemoryManager manager;
  auto release = std::make_shared<runtime::Event>();
  // Holds the scroll so the cancellation arrives inside the guarded read. The task must end
  // cancelled and not with an empty list.
  manager._vector->block("scroll", release);
  EXPECT_TRUE(run(cancelled_while_blocked(pm::get_recent_patterns(&manager))));
}

// ------------------------------------------------- prompt, insights, claims

TEST(DiscoveryPrompt, SectionsAppearOnlyWithContentAndAreBounded) {
  const std::string long_content(250 * 2, 'x');
  std::string accented;
  for (int i = 0; i < 250; ++i) accented += "\xC3\xA9";  // é: 250 code points, 500 bytes
  std::string cut;
  // 200 code points of the accented text, the expected cut. The cut counts characters, not bytes.
  for (int i = 0; i < 200; ++i) cut += "\xC3\xA9";
  // Naive and zoned records write their own date, with no zone conversion.
  support::DateTime late_local{2025, 3, 1, 23, 30, 0, 0, -5 * 3600};
  const support::DateTime naive{2025, 3, 2, 1, 0, 0, 0, std::nullopt};
  // The prompt builder keeps the order it is given; sorting happens in the run, which is why this
  // naive and zoned pair causes no error here.
  std::vector<mem::MemoryPtr> memories = {record<mem::SemanticMemory>("a", accented, naive),
                                          record<mem::ProceduralMemory>("b", "line one\nline two", late_local)};
  // A line break in the content is copied verbatim. With no insights and no claims those sections
  // are left out.
  EXPECT_EQ(pm::_build_discovery_prompt(memories, {}, {}, "2025-03-02"),
            "Analysis date: 2025-03-02\n\n## Recent Memories (sorted by recency)\n- [2025-03-02] (semantic) " + cut +
                "\n- [2025-03-01] (procedural) line one\nline two\n\n"
                "Analyze these memories and identify cross-cycle behavioral patterns.");

  Lines insights, claims;
  for (int i = 0; i < 40; ++i) {
    insights.push_back("i" + std::to_string(i));
    claims.push_back("c" + std::to_string(i));
  }
  // An empty insight is still listed, as "- ", unlike the claim collector, which drops empty
  // texts.
  insights[0] = "";
  // With no memories the heading is still written, and insights and claims follow it.
  const std::string prompt = pm::_build_discovery_prompt({}, insights, claims, "d");
  const Lines lines = support::splitlines(prompt);
  auto count_prefix = [&lines](const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  // Insights have no cap in the prompt, while claims are cut to the first 30.
  EXPECT_EQ(count_prefix("- i") + 1, 40);  // every insight, the empty one as "- "
  EXPECT_EQ(count_prefix("- c"), 30);      // the first 30 claims
  EXPECT_EQ(lines[5], "- ");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "## Consolidation Insights (from past maintenance cycles)");
  EXPECT_EQ(lines[45], "");
  EXPECT_EQ(lines[46], "## Knowledge Claims (from claim graph)");
  EXPECT_EQ(lines.back(), "Analyze these memories and identify cross-cycle behavioral patterns.");
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(lines[lines.size() - 3], "- c29");
}

// Uses the default limit of 30 for the search.
runtime::Task<Lines> insights(MemoryManager* manager) { co_return co_await pm::_collect_insights(manager); }
// Uses the default limit of 30 for the claim query.
runtime::Task<Lines> claims(MemoryManager* manager) { co_return co_await pm::_collect_claims(manager); }

TEST(PatternInsights, KeepTaggedHitsInOrderAndFailQuietlyToEmpty) {
  MemoryManager manager;
  // The tag must match exactly: the differently cased tag does not count, and an empty content of
  // a tagged hit is kept.
  manager.script_search({mem::MemorySearchResult{"1", record<mem::SemanticMemory>("1", "first", utc(2025, 1, 1),
                                                                                  {"consolidation-insight"})},
                         mem::MemorySearchResult{"2", record<mem::SemanticMemory>("2", "untagged", utc(2025, 1, 1))},
                         mem::MemorySearchResult{"3", record<mem::SemanticMemory>("3", "tag differs", utc(2025, 1, 1),
                                                                                  {"Consolidation-Insight"})},
                         mem::MemorySearchResult{"4", record<mem::EpisodicMemory>("4", "", utc(2025, 1, 1),
                                                                                  {"x", "consolidation-insight"})}});
  support::LogCapture capture;
  EXPECT_EQ(run(insights(&manager)), (Lines{"first", ""}));
  // The failed search gives an empty list with one warning.
  manager.fail("search", std::make_exception_ptr(std::runtime_error("search down")));
  EXPECT_EQ(run(insights(&manager)), Lines{});
  // A hit without a record counts as a failed read, with its own warning text.
  manager.script_search({mem::MemorySearchResult{"5", nullptr}});
  EXPECT_EQ(run(insights(&manager)), Lines{});
  EXPECT_EQ(capture.messages(kLogger),
            (Lines{"Pattern mining: failed to collect insights: search down",
                   "Pattern mining: failed to collect insights: search result without a memory record"}));
}

TEST(PatternClaims, ReadClaimTextsAndFailQuietlyToEmpty) {
  MemoryManager manager;
  manager._graph->add({"1", {"Claim"}, {{"content", "works remotely"}}});
  manager._graph->add({"2", {"Claim"}, {{"content", ""}}});
  // A claim without a "content" property is dropped, just like the empty one.
  manager._graph->add({"3", {"Claim"}, Value::object()});
  manager._graph->add({"4", {"Claim"}, {{"content", 42}}});
  manager._graph->add({"5", {"Claim"}, {{"content", 2.5}}});
  support::LogCapture capture;
  // Numeric contents are written as text, "42" and "2.5".
  EXPECT_EQ(run(claims(&manager)), (Lines{"works remotely", "42", "2.5"}));

  // Without a graph store no query is made and nothing is logged.
  manager.has_graph = false;
  EXPECT_EQ(run(claims(&manager)), Lines{});
  EXPECT_EQ(manager._graph->calls.size(), 1u);
  manager.has_graph = true;
  // A failed query gives an empty list and logs one warning.
  manager._graph->fail("find_nodes", std::make_exception_ptr(std::runtime_error("graph offline")));
  EXPECT_EQ(run(claims(&manager)), Lines{});
  // A null graph pointer also gives an empty list, without a log: the single captured message is
  // the query failure's.
  manager._graph = nullptr;
  EXPECT_EQ(run(claims(&manager)), Lines{});
  EXPECT_EQ(capture.messages(kLogger), (Lines{"Pattern mining: failed to collect claims: graph offline"}));
}

}  // namespace
