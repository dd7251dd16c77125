/*
 * Tests for BatchEvolutionConfirmer run each confirmation on a paused-clock event loop against a
 * scripted fake chat model, capture the module's log records, and compare results, log lines and
 * model-call counts with exact expectations. The helper confirm_with builds a fresh loop, model,
 * confirmer and log capture for each case, so nothing carries over between cases. expected_prompt
 * rebuilds the whole prompt around the per-candidate blocks. Table-driven cases cover prompt
 * layout, lenient answer extraction, the conversion of matched entries, the default rejections
 * after any later failure, and cancellation, which must leave no log line.
 */
#include "orvo_agent_harness/agent/skills/evolution/infra/confirmation.hpp"

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/messages.hpp"
#include "chat/testing/fake_model.hpp"
#include "runtime/errors.hpp"
#include "runtime/event.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/sleep.hpp"
#include "support/errors.hpp"
#include "support/json_text.hpp"
#include "support/logging.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::skills::evolution::infra {

// Declared in the same namespace as ConfirmationResult, so gtest finds it by argument-dependent
// lookup and a failing EXPECT_EQ prints the four fields instead of raw bytes.
void PrintTo(const ConfirmationResult& result, std::ostream* out) {
  *out << "{" << result.skill_id << ", " << (result.confirmed ? "true" : "false") << ", \"" << result.reason
       << "\", " << result.confidence << "}";
}

namespace {

using support::Value;

// The logger the class documents; log_lines keeps only its records, so records of other loggers
// cannot disturb the exact comparisons of log lines.
constexpr const char* kLogger = "orvo_agent_harness.agent.skills.evolution.infra.confirmation";

// The whole prompt around the given parts, as the model must receive it.
std::string expected_prompt(const std::string& count, const std::string& trigger, const std::string& blocks) {
  // The count is passed as text, so callers write "3" directly. In the expected blocks, one blank
  // line ("\n\n") separates candidates, and the last block has no trailing newline because this
  // template adds the blank line before "## Your Task".
  return R"TXT(You are reviewing )TXT" + count + R"TXT( potential skill evolution actions.
For each candidate, determine if evolution is truly necessary based on the provided context.

## Trigger Context

)TXT" + trigger + R"TXT(

## Evolution Candidates

)TXT" + blocks + R"TXT(

## Your Task

For each candidate, analyze:
1. Is the proposed evolution truly necessary?
2. Will the evolution likely succeed and improve the skill?
3. Is the direction clear and actionable?

Output a JSON object with the following format:

```json
{
  "confirmations": [
    {
      "skill_id": "exact_skill_id_from_above",
      "confirmed": true/false,
      "reason": "Brief reason for your decision (1-2 sentences)",
      "confidence": 0.0-1.0
    }
  ]
}
```

Guidelines:
- Confirm (true) if: Clear improvement opportunity, actionable direction, high success likelihood
- Reject (false) if: Unclear direction, low success probability, or insufficient evidence
- Confidence: 0.0=very uncertain, 0.5=moderate, 1.0=very confident
- Ensure you output one confirmation for each candidate listed above
)TXT";
}

// "LEVEL message" of the module's records, in order.
std::vector<std::string> log_lines(const support::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) {
    // Each line is the level name, a space and the message, e.g. "INFO Batch confirmation: 1/2
    // confirmed".
    if (record.logger == kLogger) lines.push_back(std::string(support::level_name(record.level)) + " " + record.message);
  }
  return lines;
}

// Has all four required keys, with a fixed type and direction, so prompt blocks differ only in id
// and name unless a test overwrites a key.
Value candidate(const std::string& skill_id, const std::string& name = "Skill") {
  return Value{{"skill_id", skill_id}, {"skill_name", name}, {"proposed_type", "FIX"},
               {"proposed_direction", "Handle the error"}};
}

// The default batch of most cases: ids "s1" and "s2", in that order.
Value two_candidates() { return Value::array({candidate("s1"), candidate("s2")}); }

// The results expected whenever the batch as a whole fails: the fixed reason, not confirmed and
// confidence 0.0, one per id, in order.
std::vector<ConfirmationResult> default_rejections(const std::vector<std::string>& ids) {
  std::vector<ConfirmationResult> results;
  for (const auto& id : ids) results.push_back({id, false, "Batch confirmation failed", 0.0});
  return results;
}

// Runs one confirmation of `candidates` against a model scripted with `reply`.
struct Outcome {
  std::vector<ConfirmationResult> results;
  std::vector<std::string> logs;
  // The number of calls the fake recorded; zero shows that a check ended the run before the model
  // was reached.
  std::size_t model_calls = 0;
};

Outcome confirm_with(const Value& candidates, const Value& reply) {
  // The capture is opened first, so it sees every record of the run; each call gets its own loop,
  // model and confirmer, which keeps table cases independent.
  support::LogCapture capture;
  runtime::EventLoop loop{runtime::Clock::paused};
  chat::testing::FakeChatModel model;
  model.reply(reply);
  BatchEvolutionConfirmer confirmer(&model);
  Outcome run;
  // The trigger text is fixed as "trigger"; none of the cases that use this helper check the
  // prompt.
  run.results = loop.run_until_complete(confirmer.batch_confirm_evolution(candidates, "trigger"));
  run.logs = log_lines(capture);
  run.model_calls = model.calls.size();
  return run;
}

// Lets run_until_complete wait for a task spawned earlier and rethrow its error, which is
// CancelledError in the cancellation test.
runtime::Task<void> await_results(runtime::TaskHandle<std::vector<ConfirmationResult>> handle) {
  co_await handle;
}

// Gets the parser's own message for text that fails to parse, so the expected warning lines need
// not hard-code its wording; it is "" when the text parses.
std::string parser_message(const std::string& json_text) {
  try {
    support::parse_json(json_text);
  } catch (const support::JsonDecodeError& error) {
    return error.what();
  }
  return "";
}

// The first candidate's metrics appear on a line indented by three spaces, the second's empty text
// drops that line, and the third's object is rendered with single quotes and True.
// skill_content_summary never reaches the prompt.
TEST(BatchEvolutionConfirmerPrompt, ThreeCandidatesAreNumberedWithMetricsOnlyWhenSet) {
  Value first = candidate("fix_csv", "CSV Fixer");
  first["recent_metrics"] = "fallback 60%";
  first["skill_content_summary"] = "NOT IN PROMPT";
  Value second = candidate("derive_x", "X");
  second["proposed_type"] = "DERIVED";
  second["recent_metrics"] = "";
  Value third = candidate("s3", "Third");
  third["recent_metrics"] = Value{{"applied", 0.5}, {"ok", true}};
  // A null client is enough here: building the prompt makes no model call.
  BatchEvolutionConfirmer confirmer(nullptr);
  const std::string blocks =
      "1. **fix_csv** (CSV Fixer)\n Type: FIX\n Direction: Handle the error\n   Metrics: fallback 60%\n\n"
      "2. **derive_x** (X)\n Type: DERIVED\n Direction: Handle the error\n\n"
      "3. **s3** (Third)\n Type: FIX\n Direction: Handle the error\n   Metrics: {'applied': 0.5, 'ok': True}";
  EXPECT_EQ(confirmer._build_batch_prompt(Value::array({first, second, third}), "Three failures in a row"),
            expected_prompt("3", "Three failures in a row", blocks));
}

TEST(BatchEvolutionConfirmerPrompt, EmptyMetricsOfEveryKindAreLeftOut) {
  BatchEvolutionConfirmer confirmer(nullptr);
  // Null, false, 0, 0.0, empty text, empty array and empty object each leave out the Metrics line;
  // dump() names the failing value.
  for (const Value& empty : {Value(nullptr), Value(false), Value(0), Value(0.0), Value(""), Value::array(),
                             Value::object()}) {
    Value one = candidate("a", "A");
    one["recent_metrics"] = empty;
    EXPECT_EQ(confirmer._build_batch_prompt(Value::array({one}), "t"),
              expected_prompt("1", "t", "1. **a** (A)\n Type: FIX\n Direction: Handle the error"))
        << empty.dump();
  }
}

TEST(BatchEvolutionConfirmer, EmptyOrAbsentCandidatesGiveNoResultsWithoutModelCall) {
  // Both inputs must return [] before the model is reached and without logging, even though the
  // fake has a reply ready.
  for (const Value& none : {Value(nullptr), Value::array()}) {
    Outcome run = confirm_with(none, "unused");
    EXPECT_TRUE(run.results.empty());
    EXPECT_EQ(run.model_calls, 0u);
    EXPECT_TRUE(run.logs.empty());
  }
}

// The whole list is checked before the model call: in the first case a valid candidate precedes
// the bad one, and the run still fails with no call and no log line.
TEST(BatchEvolutionConfirmer, MalformedCandidateFailsBeforeTheModelCall) {
  Value no_name = candidate("a");
  no_name.erase("skill_name");
  Value no_direction = candidate("a");
  no_direction.erase("proposed_direction");
  struct Case {
    const char* what;
    Value candidates;
    std::string message;
    bool missing_key;  // a validation error naming the key, else a type error
  };
  const std::vector<Case> cases = {
      {"missing skill_name", Value::array({candidate("ok"), no_name}), "'skill_name'", true},
      {"missing proposed_direction", Value::array({no_direction}), "'proposed_direction'", true},
      {"candidate not a mapping", Value::array({"text"}), "'str' object has no attribute 'get'", false},
      {"list not a list", Value{{"skill_id", "a"}}, "candidates must be a list, not 'dict'", false},
  };
  for (const auto& c : cases) {
    support::LogCapture capture;
    runtime::EventLoop loop{runtime::Clock::paused};
    chat::testing::FakeChatModel model;
    model.reply("unused");
    BatchEvolutionConfirmer confirmer(&model);
    // ADD_FAILURE reports a case that returns normally; each exception kind is caught on its own,
    // so the case can check both the kind and the exact what() text.
    try {
      loop.run_until_complete(confirmer.batch_confirm_evolution(c.candidates, "t"));
      ADD_FAILURE() << c.what << ": no error";
    } catch (const support::ValidationError& error) {
      EXPECT_TRUE(c.missing_key) << c.what;
      EXPECT_STREQ(error.what(), c.message.c_str()) << c.what;
    } catch (const support::TypeError& error) {
      EXPECT_FALSE(c.missing_key) << c.what;
      EXPECT_STREQ(error.what(), c.message.c_str()) << c.what;
    }
    EXPECT_TRUE(model.calls.empty()) << c.what;
    EXPECT_TRUE(log_lines(capture).empty()) << c.what;
  }
}

// The request holds exactly one message, of type "human", whose content equals the prompt that
// _build_batch_prompt gives for the same candidates and trigger.
TEST(BatchEvolutionConfirmer, SendsExactlyOneUserMessageHoldingThePrompt) {
  runtime::EventLoop loop{runtime::Clock::paused};
  chat::testing::FakeChatModel model;
  model.reply(Value{{"confirmations", Value::array()}});
  BatchEvolutionConfirmer confirmer(&model);
  const Value candidates = two_candidates();
  loop.run_until_complete(confirmer.batch_confirm_evolution(candidates, "why"));
  ASSERT_EQ(model.calls.size(), 1u);
  ASSERT_EQ(model.calls[0].size(), 1u);
  EXPECT_EQ(model.calls[0][0]->type(), "human");
  EXPECT_EQ(model.calls[0][0]->content, Value(confirmer._build_batch_prompt(candidates, "why")));
}

TEST(BatchEvolutionConfirmer, ReadsTheAnswerLenientlyAndMatchesByExactSkillId) {
  const std::string s1_yes = R"({"skill_id": "s1", "confirmed": true, "reason": "clear", "confidence": 0.9})";
  const std::string s2_no = R"({"skill_id": "s2", "confirmed": false, "reason": "vague", "confidence": 0.3})";
  const std::string answer = R"({"confirmations": [)" + s1_yes + ", " + s2_no + "]}";
  const std::vector<ConfirmationResult> answered = {{"s1", true, "clear", 0.9}, {"s2", false, "vague", 0.3}};
  const std::vector<std::string> one_of_two = {"INFO Batch confirmation: 1/2 confirmed"};
  const std::string missing = "ERROR Batch confirmation: LLM response missing 'confirmations' key";
  // The text that is parsed when the fence tag is "JSON": only a lowercase "json" tag is dropped,
  // so the tag stays in the content and the parse fails.
  const std::string upper_fenced = "JSON\n" + answer;
  // The content of the first fenced block, which is chosen even though a valid object follows it
  // outside any fence.
  const std::string not_json_block = "not json";
  const std::string two_objects = R"(Two: {"a": 1} and {"b": 2}.)";
  // From the first "{" to the last "}" of two_objects, taking in " and " between the objects, so
  // it does not parse.
  const std::string two_spans = R"({"a": 1} and {"b": 2})";
  struct Case {
    const char* what;
    std::string reply;
    std::vector<ConfirmationResult> results;
    std::vector<std::string> logs;
  };
  // Every unusable answer also logs the missing 'confirmations' error, except one whose
  // "confirmations" is present but not a list. Entries match by exact text: the number 42, "S1",
  // "s2 " and an entry without an id match nothing. The first entry for a skill wins, and the
  // trailing 7 is never read because each candidate finds its match before it.
  const std::vector<Case> cases = {
      {"fence tagged json with prose around", "Here:\n```json\n" + answer + "\n```\nDone.", answered, one_of_two},
      {"untagged fence", "```\n" + answer + "\n```", answered, one_of_two},
      {"prose around one bare object", "Sure! " + answer + " Hope it helps.", answered, one_of_two},
      {"fence tagged JSON keeps the tag", "```JSON\n" + answer + "\n```", default_rejections({"s1", "s2"}),
       {"WARNING Batch confirmation: Failed to parse JSON: " + parser_message(upper_fenced),
        "DEBUG Raw LLM output (first 500 chars): " + upper_fenced, missing}},
      {"first fenced block wins even without JSON", "```\nnot json\n```\n" + answer,
       default_rejections({"s1", "s2"}),
       {"WARNING Batch confirmation: Failed to parse JSON: " + parser_message(not_json_block),
        "DEBUG Raw LLM output (first 500 chars): not json", missing}},
      {"two bare objects span from first to last brace", two_objects, default_rejections({"s1", "s2"}),
       {"WARNING Batch confirmation: Failed to parse JSON: " + parser_message(two_spans),
        "DEBUG Raw LLM output (first 500 chars): " + two_spans, missing}},
      {"array answer", "[1, 2]", default_rejections({"s1", "s2"}),
       {"WARNING Batch confirmation: LLM returned non-dict JSON: list", missing}},
      {"text answer", "```json\n\"yes\"\n```", default_rejections({"s1", "s2"}),
       {"WARNING Batch confirmation: LLM returned non-dict JSON: str", missing}},
      {"empty object", "{}", default_rejections({"s1", "s2"}), {missing}},
      {"object without confirmations", R"({"results": []})", default_rejections({"s1", "s2"}), {missing}},
      {"confirmations not a list", R"({"confirmations": {"s1": true}})", default_rejections({"s1", "s2"}),
       {"ERROR Batch confirmation: 'confirmations' is not a list"}},
      {"empty confirmations", R"({"confirmations": []})",
       {{"s1", false, "LLM did not return confirmation for this skill", 0.0},
        {"s2", false, "LLM did not return confirmation for this skill", 0.0}},
       {"WARNING Batch confirmation: no result for skill s1", "WARNING Batch confirmation: no result for skill s2",
        "INFO Batch confirmation: 0/2 confirmed"}},
      {"first of two entries for one skill wins",
       R"({"confirmations": [{"skill_id": "s2", "confirmed": true, "reason": "first", "confidence": 1},
                            {"skill_id": "s2", "confirmed": false, "reason": "second"},
                            {"skill_id": "s1", "confirmed": 0}]})",
       {{"s1", false, "No reason provided", 0.5}, {"s2", true, "first", 1.0}},
       {"INFO Batch confirmation: 1/2 confirmed"}},
      {"number 42 does not match the text 42, case and space count",
       R"({"confirmations": [{"skill_id": 42, "confirmed": true}, {"skill_id": "S1", "confirmed": true},
                            {"skill_id": "s2 ", "confirmed": true}, {"confirmed": true}]})",
       {{"s1", false, "LLM did not return confirmation for this skill", 0.0},
        {"s2", false, "LLM did not return confirmation for this skill", 0.0}},
       {"WARNING Batch confirmation: no result for skill s1", "WARNING Batch confirmation: no result for skill s2",
        "INFO Batch confirmation: 0/2 confirmed"}},
      {"trailing non-object entry after every match is never reached",
       R"({"confirmations": [{"skill_id": "s1", "confirmed": true}, {"skill_id": "s2", "confirmed": true}, 7]})",
       {{"s1", true, "No reason provided", 0.5}, {"s2", true, "No reason provided", 0.5}},
       {"INFO Batch confirmation: 2/2 confirmed"}},
  };
  for (const auto& c : cases) {
    // Each case gets fresh candidates s1 and s2; the reply text becomes the model's content.
    Outcome run = confirm_with(two_candidates(), Value(c.reply));
    EXPECT_EQ(run.results, c.results) << c.what;
    EXPECT_EQ(run.logs, c.logs) << c.what;
  }
}

// Missing keys give not confirmed, "No reason provided" and 0.5. A non-text "confirmed" follows
// truthiness (null and [] are false, 2 is true), a non-text reason is printed ("None", "5"), and a
// text confidence is parsed with spaces and exponent: " -2.5e-1 " gives -0.25, true gives 1.0 and
// 10^20 gives 1e20.
TEST(BatchEvolutionConfirmer, ConvertsTheEntryValuesOfAMatch) {
  struct Case {
    const char* what;
    Value entry;  // without "skill_id"
    ConfirmationResult result;
  };
  const std::vector<Case> cases = {
      {"all keys absent", Value::object(), {"s1", false, "No reason provided", 0.5}},
      {"confirmed text false rejects", Value{{"confirmed", "false"}}, {"s1", false, "No reason provided", 0.5}},
      {"confirmed text False rejects", Value{{"confirmed", "False"}}, {"s1", false, "No reason provided", 0.5}},
      {"confirmed text no rejects", Value{{"confirmed", "no"}}, {"s1", false, "No reason provided", 0.5}},
      {"confirmed text 0 rejects", Value{{"confirmed", "0"}}, {"s1", false, "No reason provided", 0.5}},
      {"confirmed other text rejects", Value{{"confirmed", "maybe"}}, {"s1", false, "No reason provided", 0.5}},
      {"confirmed text TRUE with spaces confirms", Value{{"confirmed", " TRUE\n"}},
       {"s1", true, "No reason provided", 0.5}},
      {"confirmed text Yes confirms", Value{{"confirmed", "Yes"}}, {"s1", true, "No reason provided", 0.5}},
      {"confirmed text 1 confirms", Value{{"confirmed", "1"}}, {"s1", true, "No reason provided", 0.5}},
      {"confirmed true confirms", Value{{"confirmed", true}}, {"s1", true, "No reason provided", 0.5}},
      {"confirmed null is false", Value{{"confirmed", nullptr}}, {"s1", false, "No reason provided", 0.5}},
      {"confirmed empty list is false", Value{{"confirmed", Value::array()}}, {"s1", false, "No reason provided", 0.5}},
      {"confirmed 2 is true", Value{{"confirmed", 2}}, {"s1", true, "No reason provided", 0.5}},
      {"reason null prints None", Value{{"reason", nullptr}}, {"s1", false, "None", 0.5}},
      {"reason number prints as number", Value{{"reason", 5}}, {"s1", false, "5", 0.5}},
      {"confidence text", Value{{"confidence", "0.8"}}, {"s1", false, "No reason provided", 0.8}},
      {"confidence text with spaces and exponent", Value{{"confidence", " -2.5e-1 "}},
       {"s1", false, "No reason provided", -0.25}},
      {"confidence above one is kept", Value{{"confidence", 1.7}}, {"s1", false, "No reason provided", 1.7}},
      {"confidence true", Value{{"confidence", true}}, {"s1", false, "No reason provided", 1.0}},
      {"confidence integer", Value{{"confidence", 0}}, {"s1", false, "No reason provided", 0.0}},
      {"confidence beyond 64 bits", Value{{"confidence", support::big_integer("100000000000000000000")}},
       {"s1", false, "No reason provided", 1e20}},
  };
  for (const auto& c : cases) {
    // Copied so the table can stay const; every entry gets the id "s1" to match the single
    // candidate.
    Value entry = c.entry;
    entry["skill_id"] = "s1";
    Outcome run = confirm_with(Value::array({candidate("s1")}), Value{{"confirmations", Value::array({entry})}});
    ASSERT_EQ(run.results.size(), 1u) << c.what;
    EXPECT_EQ(run.results[0], c.result) << c.what;
  }
}

// A matched entry that cannot be converted, or a non-object entry reached while scanning, fails
// the whole batch: one ERROR line, the exception's type and message in exc_text, and default
// rejections even for s1, whose entry converted. In the third case s3 has no match, so its scan
// reaches the 7.
TEST(BatchEvolutionConfirmer, UnusableEntryTurnsTheWholeBatchIntoDefaultRejections) {
  const std::string reached_non_object =
      R"({"confirmations": [{"skill_id": "s1", "confirmed": true}, {"skill_id": "s2", "confirmed": true}, 7]})";
  struct Case {
    const char* what;
    Value candidates;
    std::string reply;
    std::string error_line;
    std::string exc_text;
  };
  const std::vector<Case> cases = {
      {"confidence null",
       two_candidates(), R"({"confirmations": [{"skill_id": "s1", "confidence": 0.9}, {"skill_id": "s2", "confidence": null}]})",
       "ERROR Batch confirmation failed: float() argument must be a string or a real number, not 'NoneType'",
       "TypeError: float() argument must be a string or a real number, not 'NoneType'"},
      {"confidence text that is no number",
       two_candidates(), R"({"confirmations": [{"skill_id": "s1", "confidence": "high"}]})",
       "ERROR Batch confirmation failed: could not convert string to float: 'high'",
       "ValueError: could not convert string to float: 'high'"},
      {"scan of an unanswered candidate reaches a non-object entry",
       Value::array({candidate("s1"), candidate("s2"), candidate("s3")}), reached_non_object,
       "ERROR Batch confirmation failed: 'int' object has no attribute 'get'",
       "TypeError: 'int' object has no attribute 'get'"},
  };
  for (const auto& c : cases) {
    // This outer capture stays open around confirm_with and supplies the exc_text of the last
    // record, which log_lines does not carry.
    support::LogCapture capture;
    Outcome run = confirm_with(c.candidates, Value(c.reply));
    std::vector<std::string> ids;
    // The ids are read back from the candidates in order, so the third case expects three
    // rejections, s3 included.
    for (const auto& one : c.candidates) ids.push_back(one["skill_id"].get<std::string>());
    EXPECT_EQ(run.results, default_rejections(ids)) << c.what;
    EXPECT_EQ(run.logs, std::vector<std::string>{c.error_line}) << c.what;
    ASSERT_FALSE(capture.records().empty()) << c.what;
    EXPECT_EQ(capture.records().back().exc_text, c.exc_text) << c.what;
  }
}

// Each candidate scans the entries from the start, so both copies of "s1" take the same entry and
// the count reads 2/2.
TEST(BatchEvolutionConfirmer, DuplicateCandidatesBothTakeTheFirstMatchingEntry) {
  Outcome run = confirm_with(Value::array({candidate("s1"), candidate("s1")}),
                         Value{{"confirmations", Value::array({Value{{"skill_id", "s1"}, {"confirmed", true},
                                                                     {"reason", "r"}, {"confidence", 0.7}}})}});
  EXPECT_EQ(run.results, (std::vector<ConfirmationResult>{{"s1", true, "r", 0.7}, {"s1", true, "r", 0.7}}));
  EXPECT_EQ(run.logs, std::vector<std::string>{"INFO Batch confirmation: 2/2 confirmed"});
}

TEST(BatchEvolutionConfirmer, DebugLineShowsTheFirst500CharactersOfTheFencedContent) {
  // 600 characters of two bytes each: the cut counts characters, not bytes.
  std::string content = "{";
  // With the opening "{" the content is 600 characters (1199 bytes); first_500 is "{" plus 499 of
  // the same characters, 500 characters in all.
  for (int i = 0; i < 599; ++i) content += "\xC3\xA9";
  std::string first_500 = "{";
  for (int i = 0; i < 499; ++i) first_500 += "\xC3\xA9";
  // The cut applies to the fenced content, not to the reply around it; logs[1] is the debug line
  // between the parse warning and the missing-key error.
  Outcome run = confirm_with(two_candidates(), Value("Prose before.\n```json\n" + content + "\n```\nafter"));
  ASSERT_EQ(run.logs.size(), 3u);
  EXPECT_EQ(run.logs[1], "DEBUG Raw LLM output (first 500 chars): " + first_500);
  EXPECT_EQ(run.results, default_rejections({"s1", "s2"}));
}

// In both cases exactly one record is logged, an ERROR line carrying the error text, and its
// exc_text gives the exception's type and message.
TEST(BatchEvolutionConfirmer, FailedModelCallOrNonTextReplyGivesDefaultRejections) {
  struct Case {
    const char* what;
    std::function<void(chat::testing::FakeChatModel&)> script;
    std::string error_line;
    std::string exc_text;
  };
  const std::vector<Case> cases = {
      {"model call fails",
       [](chat::testing::FakeChatModel& model) {
         // The scripted call throws std::runtime_error, which is reported as "RuntimeError:
         // connection reset".
         model.fail(std::make_exception_ptr(std::runtime_error("connection reset")));
       },
       "ERROR Batch confirmation failed: connection reset", "RuntimeError: connection reset"},
      {"content is a list of blocks",
       [](chat::testing::FakeChatModel& model) {
         // The content is a list of blocks rather than text, which fails when the answer is read,
         // not when the model is called.
         model.reply(Value::array({Value{{"type", "text"}, {"text", "{}"}}}));
       },
       "ERROR Batch confirmation failed: expected string or bytes-like object, got 'list'",
       "TypeError: expected string or bytes-like object, got 'list'"},
  };
  for (const auto& c : cases) {
    support::LogCapture capture;
    runtime::EventLoop loop{runtime::Clock::paused};
    chat::testing::FakeChatModel model;
    c.script(model);
    BatchEvolutionConfirmer confirmer(&model);
    auto results = loop.run_until_complete(confirmer.batch_confirm_evolution(two_candidates(), "t"));
    EXPECT_EQ(results, default_rejections({"s1", "s2"})) << c.what;
    EXPECT_EQ(log_lines(capture), std::vector<std::string>{c.error_line}) << c.what;
    ASSERT_EQ(capture.records().size(), 1u) << c.what;
    EXPECT_EQ(capture.records()[0].exc_text, c.exc_text) << c.what;
  }
}

// The null client fails inside the guarded step and is reported with the text shown, like any
// other failed model call.
TEST(BatchEvolutionConfirmer, MissingClientGivesDefaultRejectionsInsteadOfACrash) {
  support::LogCapture capture;
  runtime::EventLoop loop{runtime::Clock::paused};
  BatchEvolutionConfirmer confirmer(nullptr);
  auto results = loop.run_until_complete(confirmer.batch_confirm_evolution(two_candidates(), "t"));
  EXPECT_EQ(results, default_rejections({"s1", "s2"}));
  EXPECT_EQ(log_lines(capture),
            std::vector<std::string>{"ERROR Batch confirmation failed: 'NoneType' object has no attribute 'ainvoke'"});
}

TEST(BatchEvolutionConfirmer, CancellationDuringTheModelCallPassesThroughUnlogged) {
  support::LogCapture capture;
  runtime::EventLoop loop{runtime::Clock::paused};
  chat::testing::FakeChatModel model;
  // The reply is tied to an event that no step sets, so the model call is still waiting when the
  // task is cancelled.
  model.reply("never sent", std::make_shared<runtime::Event>());
  BatchEvolutionConfirmer confirmer(&model);
  auto handle = runtime::spawn(confirmer.batch_confirm_evolution(two_candidates(), "t"));
  // Running a one-second sleep gives the spawned task time to start and reach the model call,
  // which the next assertion checks.
  loop.run_until_complete(runtime::sleep(1.0));
  ASSERT_EQ(model.calls.size(), 1u);
  handle.cancel();
  EXPECT_THROW(loop.run_until_complete(await_results(handle)), runtime::CancelledError);
  EXPECT_TRUE(handle.cancelled());
  EXPECT_TRUE(log_lines(capture).empty());
}

// A candidate holding only "skill_id" is enough; the other required keys are not read here.
TEST(BatchEvolutionConfirmer, DefaultRejectionsReadOnlyTheSkillId) {
  EXPECT_EQ(BatchEvolutionConfirmer::_default_rejections(Value::array({Value{{"skill_id", "only"}}})),
            default_rejections({"only"}));
}

}  // namespace
}  // namespace orvo_agent_harness::agent::skills::evolution::infra
