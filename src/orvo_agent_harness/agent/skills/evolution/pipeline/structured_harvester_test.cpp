/*
 * Checks the capture end to end against a FakeChatModel whose scripted replies and failures are
 * used in call order: the first goes to the structured client, the next to the plain fallback
 * call. Each case runs the coroutine to completion on a fresh paused-clock event loop. It then
 * compares the returned record, the messages and schemas the model received, and the lines logged
 * under the harvester's logger. Separate cases pin the fixed prompt text, the confidence parser
 * and the field checks of SkillCaptureResult::from_json, down to the exact validation messages.
 */
#include "orvo_agent_harness/agent/skills/evolution/pipeline/structured_harvester.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "chat/messages.hpp"
#include "chat/testing/fake_model.hpp"
#include "runtime/errors.hpp"
#include "runtime/event.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/wait_for.hpp"
#include "support/errors.hpp"
#include "support/hash.hpp"
#include "support/json_text.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"

namespace orvo_agent_harness::agent::skills::evolution::pipeline {
namespace {

using chat::testing::FakeChatModel;
using support::Value;

// Log lines are read only under this logger name, so lines from other components never disturb the
// expected sequences.
constexpr std::string_view LOGGER = "orvo_agent_harness.agent.skills.evolution.pipeline.structured_harvester";
// Logged between the first failure line and the plain call in every fallback case.
const std::string FALLING_BACK = "Falling back to raw JSON parsing for skill extraction.";

// Builds a new loop for each call so no state crosses cases; the task's value is returned and its
// exception, such as runtime::TimeoutError, reaches the test.
template <class T>
T run(runtime::Task<T> task) {
  runtime::EventLoop loop(runtime::Clock::paused);
  return loop.run_until_complete(std::move(task));
}

// A complete structured answer; confidence 1 is an integer and schedule_hint is null, which
// from_json turns into 1.0 and an absent hint.
Value nginx_answer() {
  return Value{{"is_general", true},
               {"confidence", 1},
               {"safety_analysis", "Restarts a service; no credentials."},
               {"name", "nginx-502-fix"},
               {"content", "---\nname: nginx-502-fix\n---\n# Fix"},
               {"recommended_form", "skill"},
               {"schedule_hint", nullptr},
               {"form_reasoning", "On demand."}};
}

// The record from_json is expected to build from nginx_answer; schedule_hint stays unset because
// the answer's null maps to an absent optional.
SkillCaptureResult nginx_record() {
  SkillCaptureResult r;
  r.is_general = true;
  r.confidence = 1.0;
  r.safety_analysis = "Restarts a service; no credentials.";
  r.name = "nginx-502-fix";
  r.content = "---\nname: nginx-502-fix\n---\n# Fix";
  r.recommended_form = "skill";
  r.form_reasoning = "On demand.";
  return r;
}

// Takes the parser's own message so the expected fallback lines follow support::parse_json instead
// of a copied text; a text that parses gives "no error".
std::string json_error_of(const std::string& text) {
  try {
    support::parse_json(text);
  } catch (const support::JsonDecodeError& error) {
    return error.what();
  }
  return "no error";
}

// Any edit to the prompt breaks this test: the line count, the length in code points (the em dash
// counts as one), chosen lines and the digest are all fixed.
TEST(ExtractionPrompt, IsTheFixedFortySixLineText) {
  const std::vector<std::string> lines = support::splitlines(EXTRACTION_PROMPT);
  ASSERT_EQ(lines.size(), 46u);
  EXPECT_EQ(support::cp_len(EXTRACTION_PROMPT), 2312u);
  EXPECT_TRUE(EXTRACTION_PROMPT.ends_with("DO NOT output any markdown outside of the JSON structure!\n"));
  EXPECT_EQ(lines[0], "You are an expert AI Architect and Skill Extraction Engine.");
  EXPECT_EQ(lines[11], "FORM ROUTING \u2014 Choose the smallest appropriate form:");
  EXPECT_EQ(lines[26], "");
  EXPECT_EQ(lines[33], "<Step-by-step generalized instructions extracted from the successful interaction>");
  EXPECT_NE(lines[44].find("with newlines properly escaped as `\\n`."), std::string::npos);
  EXPECT_EQ(support::sha256_hex(EXTRACTION_PROMPT),
            "39611d5677dc1131187c3f9ed148bb4f0004abe892c309901148051adc38bbd0");
}

// A valid object from the structured client is returned at once: one model call, one log line, and
// the schema handed to the model is json_schema().
TEST(StructuredHarvester, StructuredRecordIsReturnedWithoutFallback) {
  FakeChatModel model;
  model.reply(nginx_answer());
  StructuredHarvester harvester(model);
  support::LogCapture capture;

  EXPECT_EQ(run(harvester.extract_from_trajectory("User: fix nginx\nAI: done")), nginx_record());

  EXPECT_EQ(capture.messages(LOGGER),
            std::vector<std::string>{"Extracted structured skill: nginx-502-fix (general: True, conf: 1.0)"});
  ASSERT_EQ(model.calls.size(), 1u);
  const chat::Messages& sent = model.calls[0];
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->type(), "system");
  EXPECT_EQ(sent[0]->content, Value(std::string(EXTRACTION_PROMPT)));
  EXPECT_EQ(sent[1]->type(), "human");
  EXPECT_EQ(sent[1]->content, Value("Analyze this conversation trajectory:\n\nUser: fix nginx\nAI: done"));
  ASSERT_EQ(model.schemas.size(), 1u);
  EXPECT_EQ(model.schemas[0], SkillCaptureResult::json_schema());
}

// The success line writes confidence as a shortest float and the flag as True/False: 0.85 stays
// 0.85, the integer 85 becomes 85.0, and the label medium becomes 0.5.
TEST(StructuredHarvester, SuccessLineWritesConfidenceInShortestForm) {
  struct Case {
    Value confidence;
    bool is_general;
    std::string line;
  };
  const std::vector<Case> cases = {
      {0.85, true, "Extracted structured skill: nginx-502-fix (general: True, conf: 0.85)"},
      {85, false, "Extracted structured skill: nginx-502-fix (general: False, conf: 85.0)"},
      {"medium", true, "Extracted structured skill: nginx-502-fix (general: True, conf: 0.5)"},
  };
  for (const Case& c : cases) {
    Value answer = nginx_answer();
    answer["confidence"] = c.confidence;
    answer["is_general"] = c.is_general;
    FakeChatModel model;
    model.reply(answer);
    StructuredHarvester harvester(model);
    support::LogCapture capture;
    ASSERT_TRUE(run(harvester.extract_from_trajectory("t")).has_value()) << c.line;
    EXPECT_EQ(capture.messages(LOGGER), std::vector<std::string>{c.line});
  }
}

TEST(StructuredHarvester, StructuredFailureFallsBackToOnePlainCall) {
  // The object sits inside a fenced block with text around it; the span from the first { to the
  // last } is exactly the object, so the fallback still succeeds.
  const std::string reply = "Here it is:\n```json\n" + support::dump_json(nginx_answer()) + "\n```\nDone.";
  struct Case {
    const char* name;
    std::function<void(FakeChatModel&)> script_structured;
    std::string first_line;
    std::size_t model_calls = 2;
  };
  // Each case makes the structured step fail in a different way and only the first log line
  // differs; with no structured client the model only sees the plain call, hence one call instead
  // of two.
  const std::vector<Case> cases = {
      {"no structured client", [](FakeChatModel& m) { m.gives_structured_client = false; },
       "Structured extraction failed: 'NoneType' object has no attribute 'ainvoke'", 1},
      {"absent answer", [](FakeChatModel& m) { m.reply(nullptr); }, "LLM failed to return structured SkillCaptureResult."},
      {"text answer", [](FakeChatModel& m) { m.reply("sure"); }, "LLM failed to return structured SkillCaptureResult."},
      {"call raises", [](FakeChatModel& m) { m.fail(std::make_exception_ptr(std::runtime_error("rate limited"))); },
       "Structured extraction failed: rate limited"},
      {"invalid record", [](FakeChatModel& m) { m.reply(Value{{"is_general", true}}); },
       "Structured extraction failed: SkillCaptureResult.confidence: Field required"},
  };
  for (const Case& c : cases) {
    FakeChatModel model;
    c.script_structured(model);
    // Queued after the structured script, so it is the reply to the plain fallback call.
    model.reply(reply);
    StructuredHarvester harvester(model);
    support::LogCapture capture;
    EXPECT_EQ(run(harvester.extract_from_trajectory("t")), nginx_record()) << c.name;
    EXPECT_EQ(capture.messages(LOGGER),
              (std::vector<std::string>{c.first_line, FALLING_BACK,
                                        "Fallback extracted structured skill: nginx-502-fix (general: True, conf: 1.0)"}))
        << c.name;
    ASSERT_EQ(model.calls.size(), c.model_calls) << c.name;
    // The fallback call sends the same two messages, with the trajectory text unchanged.
    EXPECT_EQ(model.calls.back().size(), 2u);
    EXPECT_EQ(model.calls.back()[1]->content, Value("Analyze this conversation trajectory:\n\nt"));
  }
}

// The plain reply is searched from its first { to its last }. Two objects make one span that does
// not parse. A reply without a { before a } gives absent with no further log line. A content that
// is a list fails before any search.
TEST(StructuredHarvester, FallbackReplyIsSearchedFromFirstBraceToLastBrace) {
  const std::string two_objects = R"({"a": 1} and {"b": 2})";
  const std::string raw_break = "{\"is_general\": true, \"confidence\": 0.9, \"safety_analysis\": \"ok\", "
                                "\"name\": \"n\", \"content\": \"line one\nline two\"}";
  // Only the required fields plus an extra key; the record gets the defaults for the rest, and the
  // label Moderate maps to 0.5.
  Value minimal = Value{{"is_general", false}, {"confidence", "Moderate"}, {"safety_analysis", "none"},
                        {"name", "weekly-report"}, {"content", "body"}, {"extra", Value::array({1})}};
  SkillCaptureResult minimal_record;
  minimal_record.confidence = 0.5;
  minimal_record.safety_analysis = "none";
  minimal_record.name = "weekly-report";
  minimal_record.content = "body";
  Value daily = nginx_answer();
  daily["recommended_form"] = "daily";
  Value no_content = nginx_answer();
  no_content.erase("content");
  struct Case {
    const char* name;
    Value reply;
    std::optional<SkillCaptureResult> result;
    std::vector<std::string> tail;  // log lines after "Falling back ..."
  };
  const std::vector<Case> cases = {
      {"defaults and extra keys", "Result: " + support::dump_json(minimal) + " end", minimal_record,
       {"Fallback extracted structured skill: weekly-report (general: False, conf: 0.5)"}},
      {"two objects", two_objects, std::nullopt,
       {"Fallback extraction failed: " + json_error_of(two_objects)}},
      {"no brace", "I found no reusable skill.", std::nullopt, {}},
      {"closing brace first", "} nothing {", std::nullopt, {}},
      {"content of blocks", Value::array({Value{{"type", "text"}, {"text", "{}"}}}), std::nullopt,
       {"Fallback extraction failed: expected string or bytes-like object, got 'list'"}},
      {"raw line break in a string", raw_break, std::nullopt,
       {"Fallback extraction failed: " + json_error_of(raw_break)}},
      {"unknown form", support::dump_json(daily), std::nullopt,
       {"Fallback extraction failed: SkillCaptureResult.recommended_form: Input should be 'skill', 'cron_job' or "
        "'skip'"}},
      {"missing content", support::dump_json(no_content), std::nullopt,
       {"Fallback extraction failed: SkillCaptureResult.content: Field required"}},
  };
  for (const Case& c : cases) {
    FakeChatModel model;
    // The null first reply fails the structured step, so each case's reply goes to the plain call.
    model.reply(nullptr).reply(c.reply);
    StructuredHarvester harvester(model);
    support::LogCapture capture;
    EXPECT_EQ(run(harvester.extract_from_trajectory("t")), c.result) << c.name;
    std::vector<std::string> expected = {"LLM failed to return structured SkillCaptureResult.", FALLING_BACK};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(capture.messages(LOGGER), expected) << c.name;
  }
}

// Both calls raise; the plain failure is caught and logged, giving absent instead of an exception.
TEST(StructuredHarvester, FailedPlainCallGivesAbsentWithErrorLine) {
  FakeChatModel model;
  model.fail(std::make_exception_ptr(std::runtime_error("down")));
  model.fail(std::make_exception_ptr(std::runtime_error("still down")));
  StructuredHarvester harvester(model);
  support::LogCapture capture;
  EXPECT_EQ(run(harvester.extract_from_trajectory("t")), std::nullopt);
  EXPECT_EQ(capture.messages(LOGGER),
            (std::vector<std::string>{"Structured extraction failed: down", FALLING_BACK,
                                      "Fallback extraction failed: still down"}));
}

// Wraps the extraction in a timeout so the test can cancel it while a model call is pending.
runtime::Task<std::optional<SkillCaptureResult>> extract_within(const StructuredHarvester* harvester, double seconds) {
  co_return co_await runtime::wait_for(harvester->extract_from_trajectory("t"), seconds);
}

TEST(StructuredHarvester, CancellationIsNotCaught) {
  FakeChatModel model;
  // The first reply waits on an event that is never set, so the 5-second wait_for expires during
  // the structured call.
  model.reply(nginx_answer(), std::make_shared<runtime::Event>());  // never released
  model.reply(nginx_answer());
  StructuredHarvester harvester(model);
  support::LogCapture capture;
  // The cancellation is not swallowed by either error branch: no line is logged and no fallback
  // call is made.
  EXPECT_THROW(run(extract_within(&harvester, 5.0)), runtime::TimeoutError);
  EXPECT_TRUE(capture.messages(LOGGER).empty());
  EXPECT_EQ(model.calls.size(), 1u);  // no fallback call
}

// Labels are matched after lower-casing and trimming only, so "very  high" with two spaces is no
// label and, being no number either, gives 0.8, as does "75%". Numbers pass unclamped, and the
// 30-digit integer rounds to the nearest double.
TEST(SkillCaptureResult, ParseConfidenceReadsLabelsNumbersAndTexts) {
  struct Case {
    Value raw;
    double expected;
  };
  const std::vector<Case> cases = {
      {" High ", 1.0},       {"VERY HIGH", 1.0}, {"very  high", 0.8}, {"certain", 1.0}, {"Moderate", 0.5},
      {"medium", 0.5},       {"low", 0.1},       {"very low", 0.1},   {"uncertain", 0.1}, {"0.75", 0.75},
      {" -1e3 ", -1000.0},   {"1.5", 1.5},       {"75%", 0.8},        {"", 0.8},         {85, 85.0},
      {-2, -2.0},            {0.25, 0.25},       {true, 1.0},         {false, 0.0},
      {"Infinity", std::numeric_limits<double>::infinity()},
      {support::big_integer("123456789012345678901234567890"), 1.2345678901234568e+29},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SkillCaptureResult::parse_confidence(c.raw), c.expected) << c.raw.dump();
  }
  EXPECT_TRUE(std::isnan(SkillCaptureResult::parse_confidence("NaN")));
  // Null, lists and objects cannot become a number and are rejected rather than given the 0.8
  // default.
  for (const Value& bad : {Value(nullptr), Value::array({1}), Value::object()}) {
    EXPECT_THROW(SkillCaptureResult::parse_confidence(bad), support::ValidationError) << bad.dump();
  }
}

// Each bad answer is rejected with a message naming the field; the text "true" is not taken as a
// boolean, and a null form is not replaced by the default.
TEST(SkillCaptureResult, FromJsonEnforcesTypesAndForms) {
  struct Case {
    const char* name;
    Value answer;
    std::string error;
  };
  const auto with = [](std::string key, Value value) {
    Value answer = nginx_answer();
    answer[key] = std::move(value);
    return answer;
  };
  const std::vector<Case> cases = {
      {"not a mapping", Value::array(), "SkillCaptureResult: Input should be a valid dictionary, not 'list'"},
      {"boolean as text", with("is_general", "true"), "SkillCaptureResult.is_general: Input should be a valid boolean"},
      {"null confidence", with("confidence", nullptr),
       "SkillCaptureResult.confidence: float() argument must be a string or a real number, not 'NoneType'"},
      {"numeric name", with("name", 7), "SkillCaptureResult.name: Input should be a valid string"},
      {"numeric hint", with("schedule_hint", 9), "SkillCaptureResult.schedule_hint: Input should be a valid string"},
      {"null form", with("recommended_form", nullptr),
       "SkillCaptureResult.recommended_form: Input should be 'skill', 'cron_job' or 'skip'"},
  };
  for (const Case& c : cases) {
    try {
      SkillCaptureResult::from_json(c.answer);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const support::ValidationError& error) {
      EXPECT_EQ(std::string(error.what()), c.error) << c.name;
    }
  }
  // A valid cron_job answer keeps its hint, and its integer confidence 85 becomes 85.0 with no
  // clamping to one.
  Value cron_answer = with("recommended_form", "cron_job");
  cron_answer["schedule_hint"] = "every Monday";
  cron_answer["confidence"] = 85;
  const SkillCaptureResult cron = SkillCaptureResult::from_json(cron_answer);
  EXPECT_EQ(cron.recommended_form, "cron_job");
  EXPECT_EQ(cron.schedule_hint, std::optional<std::string>("every Monday"));
  EXPECT_EQ(cron.confidence, 85.0);
}

}  // namespace
}  // namespace orvo_agent_harness::agent::skills::evolution::pipeline
