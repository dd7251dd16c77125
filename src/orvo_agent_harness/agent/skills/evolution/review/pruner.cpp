// Trajectory pruning. Every message is visited once; the lines are collected
// and joined once at the end. Cuts count code points, so a cut never splits
// a character.
//
// Takes the message kinds from the host's chat types.
#include "orvo_agent_harness/agent/skills/evolution/review/pruner.hpp"

#include <algorithm>
#include <vector>

#include "support/errors.hpp"
#include "support/text.hpp"

namespace orvo_agent_harness::agent::skills::evolution::review {
namespace {

constexpr std::string_view TRUNCATION_MARKER = "...(truncated)";
// Cut of each text value among a tool call's arguments.
constexpr std::int64_t MAX_ARG_TEXT_LENGTH = 50;

constexpr std::string_view USER_PREFIX = "<User>: ";
constexpr std::string_view THOUGHT_PREFIX = "<AI-Thought>: ";
constexpr std::string_view TOOL_CALL_PREFIX = "<Tool-Call>: ";
constexpr std::string_view TOOL_RESULT_PREFIX = "<Tool-Result[";
constexpr std::string_view TOOL_RESULT_INFIX = "]>: ";

// Content as text: a text as it is, anything else by its printed form.
std::string content_text(const support::Value& content) { return support::py_str(content); }

// Content as text, "" when it is not set (assistant and tool messages).
std::string content_text_or_empty(const support::Value& content) {
  return support::is_set(content) ? content_text(content) : std::string();
}


std::string format_arg_value(const support::Value& value) {
  if (value.is_string()) return "'" + _truncate(value.get_ref<const std::string&>(), MAX_ARG_TEXT_LENGTH) + "'";
  if (value.is_object()) return "{...}";
  if (value.is_array()) return "[...]";
  return support::py_str(value);
}

}  // namespace

std::string _truncate(std::string_view text, std::int64_t max_len) {
  const auto length = static_cast<std::int64_t>(support::cp_len(text));
  if (length <= max_len) return std::string(text);
  std::int64_t keep = max_len;
  if (keep < 0) keep = std::max<std::int64_t>(0, length + keep);
  std::string cut = support::cp_prefix(text, static_cast<size_t>(keep));
  cut += TRUNCATION_MARKER;
  return cut;
}

std::string _format_args(const support::Value& args) {
  if (!support::is_set(args)) return "";
  if (!args.is_object()) {
    throw support::TypeError("tool call arguments must be a mapping, not " + support::py_type_name(args));
  }
  std::string rendered;
  bool first = true;
  for (const auto& [key, value] : args.items()) {
    if (!first) rendered += ", ";
    first = false;
    rendered += key;
    rendered += '=';
    rendered += format_arg_value(value);
  }
  return rendered;
}

std::string prune_trajectory(const chat::Messages& chat_history, std::int64_t max_tool_result_length,
                             std::int64_t max_thought_length) {
  if (chat_history.empty()) return "";
  std::vector<std::string> lines;
  for (const chat::MessagePtr& message : chat_history) {
    if (message == nullptr) continue;  // an element without a kind
    const std::string kind = message->type();
    if (kind == "human") {
      lines.push_back(std::string(USER_PREFIX) + _truncate(content_text(message->content), max_thought_length));
    } else if (kind == "ai") {
      const std::string thought = content_text_or_empty(message->content);
      if (!thought.empty()) {
        lines.push_back(std::string(THOUGHT_PREFIX) + _truncate(thought, max_thought_length));
      }
      // A message of kind "ai" that is not an AIMessage has no tool calls.
      if (const auto* ai = dynamic_cast<const chat::AIMessage*>(message.get())) {
        for (const chat::ToolCall& call : ai->tool_calls) {
          lines.push_back(std::string(TOOL_CALL_PREFIX) + call.name + "(" + _format_args(call.args) + ")");
        }
      }
    } else if (kind == "tool") {
      const std::string tool_name = message->name ? *message->name : "None";
      lines.push_back(std::string(TOOL_RESULT_PREFIX) + tool_name + std::string(TOOL_RESULT_INFIX) +
                      _truncate(content_text_or_empty(message->content), max_tool_result_length));
    }
  }
  std::string skeleton;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) skeleton += '\n';
    skeleton += lines[i];
  }
  return skeleton;
}

}  // namespace orvo_agent_harness::agent::skills::evolution::review
