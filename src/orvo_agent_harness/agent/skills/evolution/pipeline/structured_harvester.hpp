// Skill capture: turns a finished conversation into a candidate skill with
// one structured model call, falling back to a plain call whose reply is
// searched for a JSON object.
//
// The model is asked whether the conversation shows a reusable, safe,
// multi-step procedure, how confident it is, a short safety analysis, a
// kebab-case name, the complete SKILL.md text and the smallest form worth
// keeping ("skill", "cron_job" or "skip"). Nothing is stored or decided
// here: the host receives the record, or nothing.
//
// [INPUT]
// - chat.messages::SystemMessage, HumanMessage (POS: the host's chat messages)
// - chat.model::BaseChatModel (POS: the host's chat model client with structured output)
//
// [OUTPUT]
// - SkillCaptureResult: the validated record the model is asked for
// - StructuredHarvester: skill capture from a conversation's text
// - EXTRACTION_PROMPT: the fixed system prompt of the capture
//
// [POS]
// The evolution side's harvester of reusable skills from conversations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "chat/model.hpp"
#include "runtime/task.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::skills::evolution::pipeline {

// The record the capture asks the model for. Built from a mapping by
// `from_json`, which enforces the field types and the three values of
// `recommended_form` and nothing else (not the name's form, the content's
// layout or the confidence's range).
struct SkillCaptureResult {
  bool is_general = false;
  double confidence = 0.0;
  std::string safety_analysis;
  std::string name;
  std::string content;
  // "skill" (default), "cron_job" or "skip".
  std::string recommended_form = "skill";
  std::optional<std::string> schedule_hint;
  std::string form_reasoning;

  // The confidence before validation: a text is lower-cased and trimmed, then
  // "high"/"very high"/"certain" give 1.0, "medium"/"moderate" 0.5,
  // "low"/"very low"/"uncertain" 0.1, any other text its number (sign,
  // exponent, inf and nan allowed) or 0.8 when it is no number; a number or
  // boolean gives its numeric value, unclamped. Raises
  // support::ValidationError for null, a list or an object.
  static double parse_confidence(const support::Value& raw);

  // The answer schema shown to the model: title, description, the fields in
  // order with types, defaults, descriptions and the allowed forms.
  static support::Value json_schema();

  // The record of a mapping whose keys are the field names; other keys are
  // ignored. Raises support::ValidationError ("SkillCaptureResult.<field>:
  // <reason>") for a value that is not a mapping, a missing required field,
  // a value of the wrong type or an unknown form.
  static SkillCaptureResult from_json(const support::Value& answer);

  bool operator==(const SkillCaptureResult&) const = default;
};

// The system prompt of the capture (46 lines, each ended by a line feed).
extern const std::string_view EXTRACTION_PROMPT;

class StructuredHarvester {
 public:
  // `llm` is kept by reference and must outlive every extraction. No model
  // call is made.
  explicit StructuredHarvester(chat::BaseChatModel& llm);

  // Sends EXTRACTION_PROMPT and "Analyze this conversation
  // trajectory:\n\n" + `trajectory` to a structured client of the model; an
  // object answer is validated into the record. When that gives no record
  // (a non-object answer: warning; an error, a model that gives no structured
  // client included: error line), logs "Falling back
  // to raw JSON parsing for skill extraction.", makes one plain call and
  // parses the span from the reply's first "{" to its last "}". Returns the
  // record, or absent (no such span, or an error line "Fallback extraction
  // failed: ..."). Only cancellation and a failure to build the messages
  // reach the caller.
  runtime::Task<std::optional<SkillCaptureResult>> extract_from_trajectory(std::string trajectory) const;

 private:
  chat::BaseChatModel* _llm;
};

}  // namespace orvo_agent_harness::agent::skills::evolution::pipeline
