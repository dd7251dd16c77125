// Batch evolution confirmation: the prompt, the lenient reading of the
// model's JSON answer and the matching of its verdicts to the candidates.
// See confirmation.hpp for the contract.
#include "orvo_agent_harness/agent/skills/evolution/infra/confirmation.hpp"

#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "chat/messages.hpp"
#include "support/errors.hpp"
#include "support/json_text.hpp"
#include "support/logging.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"

namespace orvo_agent_harness::agent::skills::evolution::infra {
namespace {

// Asks a language model to approve or reject a batch of skill evolution candidates and returns one
// ConfirmationResult per candidate, in the candidates' order. batch_confirm_evolution builds the
// prompt with _build_batch_prompt, awaits a single ainvoke call, pulls a JSON object out of the
// reply with _extract_json and looks up each candidate's skill_id among the entries of its
// "confirmations" list. A reply without a usable list, or an exception caught while calling the
// model or reading its answer, yields _default_rejections, which rejects every candidate with
// confidence 0.0.
constexpr std::string_view LOGGER_NAME = "orvo_agent_harness.agent.skills.evolution.infra.confirmation";

// The prompt around the trigger context and the candidate blocks.
constexpr std::string_view PROMPT_HEAD = "You are reviewing ";
constexpr std::string_view PROMPT_AFTER_COUNT =
    " potential skill evolution actions.\n"
    "For each candidate, determine if evolution is truly necessary based on the provided context.\n"
    "\n"
    "## Trigger Context\n"
    "\n";
constexpr std::string_view PROMPT_AFTER_TRIGGER = "\n\n## Evolution Candidates\n\n";
constexpr std::string_view PROMPT_TAIL = R"PROMPT(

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
)PROMPT";

// Where the JSON sits in a reply: a ```-fenced block (the tag "json" is
// optional), else the widest span of braces.
const std::string& fence_pattern() {
  // The lazy (.*?) under DOTALL takes the body of the first fenced block only, across lines,
  // without the newlines next to the fences.
  static const std::string pattern = "```(?:json)?" + std::string(support::PY_SPACE) + "*\\n?(.*?)\\n?```";
  return pattern;
}
// Greedy, so it spans from the first '{' to the last '}'; a reply holding two separate objects
// yields the text between them as well, which then fails to parse.
constexpr std::string_view BARE_OBJECT_PATTERN = "\\{.*\\}";

// Characters of an unparsable JSON text shown in the debug line.
constexpr std::size_t RAW_OUTPUT_CHARS = 500;

// Used when the whole batch falls back, unlike NO_RESULT_REASON, which marks a single candidate
// the model skipped.
constexpr std::string_view DEFAULT_REJECTION_REASON = "Batch confirmation failed";
constexpr std::string_view NO_RESULT_REASON = "LLM did not return confirmation for this skill";
constexpr std::string_view NO_REASON = "No reason provided";
constexpr double DEFAULT_CONFIDENCE = 0.5;

support::Logger& logger() { return support::get_logger(LOGGER_NAME); }


// A value as it is put into the prompt or into a reason: a text unchanged,
// anything else in the host's printed form.
std::string text_form(const support::Value& value) { return support::py_str(value); }

// The candidate list's entries. Throws support::TypeError for a list that
// is no array.
const support::Value& candidate_list(const support::Value& candidates) {
  if (!candidates.is_array()) {
    throw support::TypeError("candidates must be a list, not '" + support::py_type_name(candidates) + "'");
  }
  return candidates;
}

// The candidate as a mapping. Throws support::TypeError otherwise.
const support::Value& candidate_mapping(const support::Value& candidate) {
  if (!candidate.is_object()) {
    throw support::TypeError("'" + support::py_type_name(candidate) + "' object has no attribute 'get'");
  }
  return candidate;
}

// The numeric value of an entry's "confidence": numbers unchanged, booleans
// 1.0 / 0.0, a text holding a number read as one. Throws otherwise.
double numeric_value(const support::Value& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (auto number = support::number_as_double(value)) return *number;
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    // For example "0.8" gives 0.8, while "high" throws std::invalid_argument, which
    // batch_confirm_evolution catches, so the whole batch becomes default rejections.
    if (auto number = support::parse_py_float(text)) return *number;
    throw std::invalid_argument("could not convert string to float: " + support::py_str_repr(text));
  }
  throw support::TypeError("float() argument must be a string or a real number, not '" + support::py_type_name(value) + "'");
}

// The first entry of `confirmations` whose "skill_id" equals `skill_id`, or
// null. An entry without "skill_id" counts as having null there. Throws
// support::TypeError when the scan meets an entry that is no object.
const support::Value* find_entry(const support::Value& confirmations, const support::Value& skill_id) {
  // Static so the reference taken from it stays valid after the loop; a candidate whose skill_id
  // is null therefore matches the first entry that has no "skill_id".
  static const support::Value absent = nullptr;
  for (const auto& entry : confirmations) {
    if (!entry.is_object()) {
      throw support::TypeError("'" + support::py_type_name(entry) + "' object has no attribute 'get'");
    }
    auto found = entry.find("skill_id");
    const support::Value& entry_id = found == entry.end() ? absent : *found;
    // Compares values, not text forms, so a string "7" does not match a number 7.
    if (entry_id == skill_id) return &entry;
  }
  return nullptr;
}

// The verdict of an entry's "confirmed": a text confirms only when it reads
// "true", "yes" or "1" (stripped, lower-cased), so "false" or "no" reject;
// any other value by its truth value.
bool confirms(const support::Value& value) {
  // For example 1 confirms, while 0, null and an empty list reject.
  if (!value.is_string()) return support::is_set(value);
  const std::string word = support::py_lower(support::py_strip(value.get_ref<const std::string&>()));
  return word == "true" || word == "yes" || word == "1";
}

// Each field falls back on its own: a missing "confirmed" rejects, and the result's skill_id is
// the candidate's, not the entry's.
ConfirmationResult result_from_entry(const support::Value& skill_id, const support::Value& entry) {
  bool confirmed = false;
  if (auto found = entry.find("confirmed"); found != entry.end()) confirmed = confirms(*found);
  std::string reason(NO_REASON);
  if (auto found = entry.find("reason"); found != entry.end()) reason = text_form(*found);
  double confidence = DEFAULT_CONFIDENCE;
  if (auto found = entry.find("confidence"); found != entry.end()) confidence = numeric_value(*found);
  return ConfirmationResult{text_form(skill_id), confirmed, std::move(reason), confidence};
}

}  // namespace

runtime::Task<std::vector<ConfirmationResult>> BatchEvolutionConfirmer::batch_confirm_evolution(
    support::Value candidates, std::string trigger_context) {
  // An unset or empty candidate list returns no results and never reaches the model.
  if (!support::is_set(candidates)) co_return std::vector<ConfirmationResult>{};
  // Outside the try, so a malformed candidate list reaches the caller as an exception instead of
  // becoming default rejections.
  const std::string prompt = _build_batch_prompt(candidates, trigger_context);

  try {
    // Raised inside the try so a missing model ends in default rejections like any other failure.
    if (_llm == nullptr) throw support::TypeError("'NoneType' object has no attribute 'ainvoke'");
    chat::Messages messages;
    messages.push_back(std::make_shared<chat::HumanMessage>(support::Value(prompt)));
    runtime::Task<chat::MessagePtr> call = _llm->ainvoke(std::move(messages));
    chat::MessagePtr reply = co_await std::move(call);

    const std::optional<support::Value> answer = _extract_json(chat::reply_text(reply));
    // Covers a reply with no parsable object, an empty object {} and an object lacking the key.
    if (!answer || answer->empty() || !answer->contains("confirmations")) {
      logger().error("Batch confirmation: LLM response missing 'confirmations' key");
      co_return _default_rejections(candidates);
    }
    const support::Value& confirmations = (*answer)["confirmations"];
    if (!confirmations.is_array()) {
      logger().error("Batch confirmation: 'confirmations' is not a list");
      co_return _default_rejections(candidates);
    }

    std::vector<ConfirmationResult> results;
    std::size_t confirmed = 0;
    for (const auto& candidate : candidates) {
      // The prompt build has already checked that every candidate is an object with a "skill_id",
      // so this lookup finds one.
      const support::Value& skill_id = candidate.at("skill_id");
      // The first matching entry wins; two candidates with the same skill_id get the same verdict,
      // and entries matching no candidate are ignored.
      if (const support::Value* entry = find_entry(confirmations, skill_id)) {
        results.push_back(result_from_entry(skill_id, *entry));
      } else {
        logger().warning("Batch confirmation: no result for skill %s", text_form(skill_id));
        results.push_back(ConfirmationResult{text_form(skill_id), false, std::string(NO_RESULT_REASON), 0.0});
      }
      if (results.back().confirmed) ++confirmed;
    }
    // For example 2/3 when two of three candidates were confirmed, including any confirmed through
    // a matching entry.
    logger().info("Batch confirmation: %d/%d confirmed", confirmed, results.size());
    co_return results;
  } catch (const std::exception& error) {
    logger().log_exc(support::Level::error, std::current_exception(), "Batch confirmation failed: %s",
                     std::string(error.what()));
  }
  // Reached only after the catch above has logged the failure.
  co_return _default_rejections(candidates);
}

std::string BatchEvolutionConfirmer::_build_batch_prompt(const support::Value& candidates,
                                                         std::string_view trigger_context) const {
  std::string blocks;
  std::size_t number = 0;
  // Throws support::TypeError on a list that is no array or an entry that is no object, before any
  // text is built.
  for (const auto& candidate : candidate_list(candidates)) {
    const support::Value& mapping = candidate_mapping(candidate);
    auto metrics = mapping.find("recent_metrics");
    const std::string skill_id = text_form(support::required_field(mapping, "skill_id"));
    const std::string skill_name = text_form(support::required_field(mapping, "skill_name"));
    const std::string proposed_type = text_form(support::required_field(mapping, "proposed_type"));
    const std::string proposed_direction = text_form(support::required_field(mapping, "proposed_direction"));
    // A blank line separates blocks, so the first block has no leading gap.
    if (number > 0) blocks += "\n\n";
    blocks += std::to_string(++number) + ". **" + skill_id + "** (" + skill_name + ")\n Type: " + proposed_type +
              "\n Direction: " + proposed_direction;
    // Metrics appear only when present and set; an empty or null "recent_metrics" adds no line.
    if (metrics != mapping.end() && support::is_set(*metrics)) blocks += "\n   Metrics: " + text_form(*metrics);
  }
  std::string prompt(PROMPT_HEAD);
  // The count equals the number of blocks, so for three candidates the prompt opens "You are
  // reviewing 3 potential skill evolution actions."
  prompt += std::to_string(number);
  prompt += PROMPT_AFTER_COUNT;
  prompt += trigger_context;
  prompt += PROMPT_AFTER_TRIGGER;
  prompt += blocks;
  prompt += PROMPT_TAIL;
  return prompt;
}

std::optional<support::Value> BatchEvolutionConfirmer::_extract_json(std::string_view text) {
  static const support::Regex fence(fence_pattern(), support::Regex::DOTALL);
  static const support::Regex bare_object(BARE_OBJECT_PATTERN, support::Regex::DOTALL);

  std::string json_text;
  // A fence is tried first so braces in prose outside it cannot widen the match; text with neither
  // a fence nor braces is parsed whole.
  if (auto fenced = fence.search(text)) {
    // Only the fenced body is stripped; a bare object match starts and ends on braces already.
    json_text = support::py_strip(fenced->group(1));
  } else if (auto object = bare_object.search(text)) {
    json_text = object->group(0);
  } else {
    json_text = std::string(text);
  }

  support::Value parsed;
  try {
    parsed = support::parse_json(json_text);
  } catch (const support::JsonDecodeError& error) {
    logger().warning("Batch confirmation: Failed to parse JSON: %s", std::string(error.what()));
    logger().debug("Raw LLM output (first 500 chars): %s", support::cp_prefix(json_text, RAW_OUTPUT_CHARS));
    return std::nullopt;
  }
  // An array or scalar at the top level, such as a reply of only [ ... ], also gives a null result
  // and so default rejections.
  if (!parsed.is_object()) {
    logger().warning("Batch confirmation: LLM returned non-dict JSON: %s", support::py_type_name(parsed));
    return std::nullopt;
  }
  return parsed;
}

// Validates the list the same way as the prompt build and throws on a malformed one, so the
// fallback itself can throw.
std::vector<ConfirmationResult> BatchEvolutionConfirmer::_default_rejections(const support::Value& candidates) {
  std::vector<ConfirmationResult> rejections;
  for (const auto& candidate : candidate_list(candidates)) {
    const support::Value& skill_id = support::required_field(candidate_mapping(candidate), "skill_id");
    rejections.push_back(ConfirmationResult{text_form(skill_id), false, std::string(DEFAULT_REJECTION_REASON), 0.0});
  }
  return rejections;
}

}  // namespace orvo_agent_harness::agent::skills::evolution::infra
