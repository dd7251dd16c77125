// The stand-in reviewer: one model call with a fixed instruction, the answer
// read as JSON.
#include "orvo_agent_harness/agent/skills/evolution/review/reviewer.hpp"

#include <utility>

#include "chat/messages.hpp"
#include "orvo_agent_harness/utils/logger_utils.hpp"
#include "support/errors.hpp"
#include "support/json_text.hpp"
#include "support/logging.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::skills::evolution::review {
namespace {

// Sent as the system message; its four keys are the ones read_answer accepts.
constexpr const char* REVIEW_INSTRUCTION =
    "You review the decision skeleton of a finished agent run. Decide whether it shows a reusable "
    "skill pattern worth saving. Answer with one JSON object: {\"should_create_skill\": true or false, "
    "\"skill_name\": text, \"description\": text, \"reasoning\": text}.";

// A function-local static, so the logger is fetched once, on first use; the test captures warnings
// under this same name.
support::Logger& logger() {
  static support::Logger& module_logger =
      utils::get_agent_logger("orvo_agent_harness.agent.skills.evolution.review.reviewer");
  return module_logger;
}

// A missing or null key gives the empty text; any other non-text value, such as a number, throws
// TypeError, which the review reports as "Review failed: TypeError".
std::string text_entry(const support::Value& answer, const char* key) {
  auto found = answer.find(key);
  if (found == answer.end() || found->is_null()) return "";
  if (!found->is_string()) throw support::TypeError(std::string("review answer: \"") + key + "\" is not a text");
  return found->get<std::string>();
}

// Parse errors from parse_json propagate unchanged, and the test sees their type as
// JSONDecodeError; a parsed value that is not an object, such as "[1]", throws TypeError.
// should_create_skill stays false when it is missing or null, and a non-boolean such as 1 throws
// instead of being converted.
SkillReviewResult read_answer(const support::Value& content) {
  if (!content.is_string()) throw support::TypeError("review answer is not a text");
  const support::Value answer = support::parse_json(content.get_ref<const std::string&>());
  if (!answer.is_object()) throw support::TypeError("review answer is not a JSON object");
  SkillReviewResult result;
  auto flag = answer.find("should_create_skill");
  if (flag != answer.end() && !flag->is_null()) {
    if (!flag->is_boolean()) throw support::TypeError("review answer: \"should_create_skill\" is not a boolean");
    result.should_create_skill = flag->get<bool>();
  }
  result.skill_name = text_entry(answer, "skill_name");
  result.description = text_entry(answer, "description");
  result.reasoning = text_entry(answer, "reasoning");
  return result;
}

}  // namespace

// The empty check runs before any message is built, so the model is never called for an empty
// trajectory.
runtime::Task<SkillReviewResult> review_trajectory_with_llm(std::string trajectory,
                                                            std::shared_ptr<chat::BaseChatModel> llm) {
  SkillReviewResult neutral;
  if (trajectory.empty()) {
    neutral.reasoning = "Empty trajectory";
    co_return neutral;
  }
  chat::Messages messages;
  messages.push_back(std::make_shared<chat::SystemMessage>(REVIEW_INSTRUCTION));
  messages.push_back(std::make_shared<chat::HumanMessage>(std::move(trajectory)));
  // Only the error's type name is kept, not its message; the warning and the neutral result are
  // produced after the catch block. For example, a model that throws std::runtime_error("down")
  // gives reasoning "Review failed: RuntimeError".
  std::string failure;
  try {
    chat::MessagePtr reply = co_await llm->ainvoke(std::move(messages));
    // A null reply is turned into a TypeError, so it takes the same failure path as a bad answer.
    if (reply == nullptr) throw support::TypeError("review answer is missing");
    co_return read_answer(reply->content);
  } catch (const std::exception& error) {
    failure = support::type_name(error);
  }
  logger().warning("[SkillReviewer] Review failed: %s", failure);
  neutral.reasoning = "Review failed: " + failure;
  co_return neutral;
}

}  // namespace orvo_agent_harness::agent::skills::evolution::review
