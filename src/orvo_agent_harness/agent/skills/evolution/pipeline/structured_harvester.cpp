// Skill capture: the record, its schema and validation, the prompt, and the
// structured call with its plain-call fallback.
#include "orvo_agent_harness/agent/skills/evolution/pipeline/structured_harvester.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "chat/messages.hpp"
#include "support/errors.hpp"
#include "support/json_text.hpp"
#include "support/logging.hpp"
#include "support/pyformat.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"

namespace orvo_agent_harness::agent::skills::evolution::pipeline {
namespace {

// The capture prompt; the raw string opens with a line feed that is no part
// of it.
constexpr std::string_view PROMPT_SOURCE = R"PROMPT(
You are an expert AI Architect and Skill Extraction Engine.
Your task is to analyze the provided conversation trajectory between a User and an Assistant.
Determine if the Assistant successfully completed a complex, multi-step task that could be generalized into a reusable "Skill".

A "Skill" is a structured set of instructions that teaches an AI how to perform a specific task.

CRITERIA FOR A GOOD SKILL:
1. Complex enough to require multiple steps or specific tool usage.
2. Generalizable (not tied to a single, highly specific instance or absolute path).
3. Safe (does not contain `rm -rf /` or credential exposure).

FORM ROUTING — Choose the smallest appropriate form:
- "skill": The pattern is best captured as reusable instructions invoked on demand by the user.
- "cron_job": The pattern involves a task the user performs on a regular schedule (daily, weekly, etc.) and would benefit from automatic execution. Look for temporal cues like "every day", "every week", "check regularly", or repeated identical requests across sessions.
- "skip": The conversation is too trivial, too specific, or a one-off to be worth capturing.

If the conversation meets the criteria, you must output the structured data containing `is_general`, `confidence`, `safety_analysis`, `name`, `content`, `recommended_form`, `schedule_hint`, and `form_reasoning`.

The SKILL.md `content` MUST strictly follow this structure:
---
name: <kebab-case-short-name>
description: <A clear, concise description of what this skill does (max 100 chars)>
version: 1.0.0
category: custom
tags: [<tag1>, <tag2>]
---

# <Skill Title>

## Objective
<Brief objective>

## Instructions
<Step-by-step generalized instructions extracted from the successful interaction>
1. Step 1...
2. Step 2...

(If the skill involves executing code, include the full Python code wrapped in ```python blocks here)

## Best Practices
- <Any best practices or edge cases observed>

CRITICAL JSON FORMATTING INSTRUCTION:
Your output MUST be a single, valid JSON object matching the requested schema.
The entire Markdown content (including the YAML frontmatter, headers, and code blocks) MUST be placed INSIDE the `content` field of the JSON object as a single string, with newlines properly escaped as `\n`.
DO NOT output any markdown outside of the JSON structure!
)PROMPT";

// Put in front of the trajectory in the human message.
constexpr std::string_view HUMAN_LEAD = "Analyze this conversation trajectory:\n\n";

// From the first "{" to the last "}" of a reply, across lines.
const support::Regex JSON_OBJECT_RE(R"(\{.*\})", support::Regex::DOTALL);

// Names the record in validation messages and is the schema's title.
constexpr std::string_view RECORD_NAME = "SkillCaptureResult";
// The accepted values of recommended_form. They must stay in step with the enum in json_schema.
constexpr std::array<std::string_view, 3> FORMS = {"skill", "cron_job", "skip"};

support::Logger& logger() {
  // Looked up once, on the first call, and then reused.
  static support::Logger& instance =
      support::get_logger("orvo_agent_harness.agent.skills.evolution.pipeline.structured_harvester");
  return instance;
}


// Returns a pointer into `answer`, or null when the key is absent. The pointer is valid only while
// `answer` lives. Callers pass only objects, which from_json checks first.
const support::Value* optional_field(const support::Value& answer, std::string_view field) {
  auto found = answer.find(std::string(field));
  return found == answer.end() ? nullptr : &*found;
}

// A non-string goes to invalid_field, whose message names the record and field, before any string
// is read.
std::string text_field(std::string_view field, const support::Value& value) {
  if (!value.is_string()) support::invalid_field(RECORD_NAME, field, "Input should be a valid string");
  return value.get<std::string>();
}

// "<lead><name> (general: True, conf: 0.85)"
std::string success_line(std::string_view lead, const SkillCaptureResult& result) {
  // Formats the flag as Python's True or False and the confidence with Python's float repr, so a
  // confidence of 1 shows as "1.0".
  return support::py_format("%s%s (general: %s, conf: %s)", lead, result.name, result.is_general ? "True" : "False",
                            support::py_float_repr(result.confidence));
}

// The plain form of a property; properties with defaults or several allowed types are built in
// full below.
support::Value field_schema(std::string_view title, std::string_view type, std::string_view description) {
  return support::Value{{"description", description}, {"title", title}, {"type", type}};
}

}  // namespace

// A view into the static literal, so it stays valid for the whole program.
const std::string_view EXTRACTION_PROMPT = PROMPT_SOURCE.substr(1);

// Labels are lower-cased and trimmed first, so " High " gives 1.0 and "Moderate" 0.5. Another
// string is read as a Python float, so "0.7" gives 0.7, and a string that is not a number gives
// 0.8. Numbers are not limited to 0–1.
double SkillCaptureResult::parse_confidence(const support::Value& raw) {
  if (raw.is_string()) {
    const std::string label = support::py_strip(support::py_lower(raw.get<std::string>()));
    if (label == "high" || label == "very high" || label == "certain") return 1.0;
    if (label == "medium" || label == "moderate") return 0.5;
    if (label == "low" || label == "very low" || label == "uncertain") return 0.1;
    return support::parse_py_float(label).value_or(0.8);
  }
  // Booleans are checked before numbers, so true maps to 1.0 and false to 0.0.
  if (raw.is_boolean()) return raw.get<bool>() ? 1.0 : 0.0;
  if (auto number = support::number_as_double(raw)) return *number;
  // Null, arrays and objects are rejected, with a message naming their Python type.
  support::invalid_field(RECORD_NAME, "confidence",
                         "float() argument must be a string or a real number, not '" + support::py_type_name(raw) +
                             "'");
}

// The schema handed to with_structured_output. Confidence accepts a number or a string, as
// parse_confidence does. Only five fields are required, and from_json likewise treats the three
// form fields as optional.
support::Value SkillCaptureResult::json_schema() {
  support::Value properties = support::Value::object();
  properties["is_general"] = field_schema(
      "Is General", "boolean",
      "Whether the skill is generalizable and reusable across different contexts, projects, or users. False if "
      "it's tied to highly specific local file paths or one-off tasks.");
  properties["confidence"] = support::Value{
      {"anyOf", support::Value::array({support::Value{{"type", "number"}}, support::Value{{"type", "string"}}})},
      {"description", "Confidence score between 0.0 and 1.0 that this skill is correct and valuable."},
      {"title", "Confidence"}};
  properties["safety_analysis"] = field_schema(
      "Safety Analysis", "string",
      "Brief analysis of potential safety risks (e.g., does it execute destructive commands? leak credentials?).");
  properties["name"] =
      field_schema("Name", "string", "A short, kebab-case name for the skill (e.g., 'nginx-502-fix').");
  properties["content"] = field_schema(
      "Content", "string",
      "The complete, valid SKILL.md file content including YAML frontmatter and Markdown instructions.");
  properties["recommended_form"] = support::Value{
      {"default", "skill"},
      {"description",
       "The smallest appropriate form for this pattern. 'skill' = reusable instructions invoked on demand; "
       "'cron_job' = a recurring/scheduled task that should run automatically on a time schedule; 'skip' = not "
       "worth capturing (too trivial or one-off)."},
      {"enum", support::Value::array({"skill", "cron_job", "skip"})},
      {"title", "Recommended Form"},
      {"type", "string"}};
  properties["schedule_hint"] = support::Value{
      {"anyOf", support::Value::array({support::Value{{"type", "string"}}, support::Value{{"type", "null"}}})},
      {"default", nullptr},
      {"description",
       "When recommended_form is 'cron_job', a natural-language schedule suggestion (e.g., 'every weekday at "
       "9am', 'every Monday'). Null otherwise."},
      {"title", "Schedule Hint"}};
  properties["form_reasoning"] = support::Value{
      {"default", ""},
      {"description", "Brief explanation of why this form was chosen over alternatives."},
      {"title", "Form Reasoning"},
      {"type", "string"}};
  return support::Value{{"title", RECORD_NAME},
                        {"description", "Structured output for skill extraction with form routing."},
                        {"type", "object"},
                        {"properties", std::move(properties)},
                        {"required", support::Value::array({"is_general", "confidence", "safety_analysis", "name",
                                                            "content"})}};
}

// Checks the object, then the required fields in order; the first bad field raises. Extra keys are
// never read.
SkillCaptureResult SkillCaptureResult::from_json(const support::Value& answer) {
  if (!answer.is_object()) {
    throw support::ValidationError(std::string(RECORD_NAME) + ": Input should be a valid dictionary, not '" +
                                   support::py_type_name(answer) + "'");
  }
  SkillCaptureResult result;
  const support::Value& is_general = support::required_field(answer, "is_general", RECORD_NAME);
  if (!is_general.is_boolean()) support::invalid_field(RECORD_NAME, "is_general", "Input should be a valid boolean");
  result.is_general = is_general.get<bool>();
  result.confidence = parse_confidence(support::required_field(answer, "confidence", RECORD_NAME));
  result.safety_analysis =
      text_field("safety_analysis", support::required_field(answer, "safety_analysis", RECORD_NAME));
  result.name = text_field("name", support::required_field(answer, "name", RECORD_NAME));
  result.content = text_field("content", support::required_field(answer, "content", RECORD_NAME));
  // When present, recommended_form must be one of FORMS, including when it is null.
  if (const support::Value* form = optional_field(answer, "recommended_form")) {
    const bool known = form->is_string() && std::find(FORMS.begin(), FORMS.end(),
                                                      form->get_ref<const std::string&>()) != FORMS.end();
    if (!known) {
      support::invalid_field(RECORD_NAME, "recommended_form", "Input should be 'skill', 'cron_job' or 'skip'");
    }
    result.recommended_form = form->get<std::string>();
  }
  // A null or missing schedule_hint leaves the record's own value in place.
  if (const support::Value* hint = optional_field(answer, "schedule_hint"); hint != nullptr && !hint->is_null()) {
    result.schedule_hint = text_field("schedule_hint", *hint);
  }
  // A present form_reasoning must be a string, so a null value is rejected.
  if (const support::Value* reasoning = optional_field(answer, "form_reasoning")) {
    result.form_reasoning = text_field("form_reasoning", *reasoning);
  }
  return result;
}

// Checks at compile time that the record meets chat::StructuredRecord.
static_assert(chat::StructuredRecord<SkillCaptureResult>);

// Only a pointer is kept, so the model must outlive the harvester.
StructuredHarvester::StructuredHarvester(chat::BaseChatModel& llm) : _llm(&llm) {}

// Tries a structured call first; if that gives no object or throws, it falls back to a plain call.
// Taking the trajectory by value keeps it alive in the coroutine frame across suspension.
runtime::Task<std::optional<SkillCaptureResult>> StructuredHarvester::extract_from_trajectory(
    std::string trajectory) const {
  chat::Messages messages;
  // Messages are built once and copied for each attempt, because ainvoke consumes its argument and
  // the fallback needs the same request.
  messages.push_back(std::make_shared<chat::SystemMessage>(support::Value(std::string(EXTRACTION_PROMPT))));
  messages.push_back(std::make_shared<chat::HumanMessage>(support::Value(std::string(HUMAN_LEAD) + trajectory)));

  try {
    std::shared_ptr<chat::StructuredChatModel> client = _llm->with_structured_output(SkillCaptureResult::json_schema());
    // A missing client is turned into an exception, so it is logged and the fallback runs.
    if (!client) throw support::TypeError("'NoneType' object has no attribute 'ainvoke'");
    chat::Messages request = messages;
    support::Value answer = co_await client->ainvoke(std::move(request));
    // A validation error from from_json is caught below, and the fallback runs too.
    if (answer.is_object()) {
      SkillCaptureResult result = SkillCaptureResult::from_json(answer);
      logger().info("%s", success_line("Extracted structured skill: ", result));
      co_return result;
    }
    // A reply that is not an object also goes on to the fallback.
    logger().warning("LLM failed to return structured SkillCaptureResult.");
  } catch (const std::exception& error) {
    logger().error("Structured extraction failed: %s", error.what());
  }

  try {
    logger().info("Falling back to raw JSON parsing for skill extraction.");
    chat::Messages request = messages;
    chat::MessagePtr reply = co_await _llm->ainvoke(std::move(request));
    // The greedy pattern spans from the first "{" to the last "}". If a reply holds two separate
    // objects, the span includes the text between them and parsing fails.
    std::optional<support::Match> match = JSON_OBJECT_RE.search(chat::reply_text(reply));
    // A reply with no braces gives an empty result without an error log.
    if (!match) co_return std::nullopt;
    SkillCaptureResult result = SkillCaptureResult::from_json(support::parse_json(match->group(0)));
    logger().info("%s", success_line("Fallback extracted structured skill: ", result));
    co_return result;
  } catch (const std::exception& error) {
    logger().error("Fallback extraction failed: %s", error.what());
  }
  // Reached only when the fallback threw.
  co_return std::nullopt;
}

}  // namespace orvo_agent_harness::agent::skills::evolution::pipeline
