// The reasoning-block scrubber. It follows the providers' replay rules: the
// latest assistant turn keeps its thinking blocks (the Anthropic interface
// needs them intact, signatures included, when the turn is replayed), older
// turns lose them (their signatures no longer fit the changed context).
// Providers that return "reasoning_content" need it only on assistant
// messages with tool calls; on a plain reply it is of no further use once the
// next user turn has begun. For an Anthropic model "reasoning_content" goes
// from every assistant message and "thinking_blocks" always stays.
//
// Takes BaseProcessor and ProcessorContext from the pipeline base, the
// message kinds from the host's chat types and its logger from the host's
// logger factory.
#include "orvo_agent_harness/agent/context_management/pipeline/processors/reasoning_scrubber.hpp"

#include <array>
#include <cstdint>

#include "orvo_agent_harness/utils/logger_utils.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::context_management::pipeline::processors {
namespace {

constexpr std::array<std::string_view, 2> ANTHROPIC_PREFIXES = {"anthropic/", "claude"};
constexpr std::array<std::string_view, 2> THINKING_CONTENT_TYPES = {"thinking", "redacted_thinking"};
constexpr std::string_view OMITTED_PLACEHOLDER = "[assistant reasoning omitted]";
constexpr std::int64_t CHARS_PER_TOKEN = 4;
constexpr std::string_view LOGGER_NAME =
    "orvo_agent_harness.agent.context_management.pipeline.processors.reasoning_scrubber";

support::Logger& logger() {
  static support::Logger& module_logger = utils::get_agent_logger(LOGGER_NAME);
  return module_logger;
}

bool is_thinking_block(const support::Value& element) {
  if (!element.is_object()) return false;
  auto type = element.find("type");
  if (type == element.end() || !type->is_string()) return false;
  const auto& text = type->get_ref<const std::string&>();
  for (std::string_view kind : THINKING_CONTENT_TYPES) {
    if (text == kind) return true;
  }
  return false;
}

// The entry `key` of an object, or null when absent.
support::Value entry_or_null(const support::Value& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? support::Value() : *found;
}

// The client's `model_name` when set, else its `model` when set, else "".
std::string model_name_of(const chat::BaseChatModel* llm) {
  if (llm == nullptr) return "";
  if (!llm->model_name.empty()) return llm->model_name;
  return llm->model;
}

std::int64_t text_length(const support::Value& value) {
  return static_cast<std::int64_t>(support::cp_len(value.get_ref<const std::string&>()));
}

}  // namespace

bool _is_anthropic_model(std::string_view model_name) {
  const std::string lowered = support::py_lower(model_name);
  for (std::string_view prefix : ANTHROPIC_PREFIXES) {
    if (lowered.starts_with(prefix)) return true;
    std::string after_slash = "/";
    after_slash += prefix;
    if (lowered.find(after_slash) != std::string::npos) return true;
  }
  return false;
}

bool _has_content_thinking_blocks(const chat::BaseMessage& message) {
  if (!message.content.is_array()) return false;
  for (const auto& element : message.content) {
    if (is_thinking_block(element)) return true;
  }
  return false;
}

long _find_last_ai_index(const chat::Messages& messages) {
  for (long i = static_cast<long>(messages.size()) - 1; i >= 0; --i) {
    if (chat::as<chat::AIMessage>(messages[i]) != nullptr) return i;
  }
  return -1;
}

long _find_last_human_index(const chat::Messages& messages) {
  for (long i = static_cast<long>(messages.size()) - 1; i >= 0; --i) {
    if (chat::as<chat::HumanMessage>(messages[i]) != nullptr) return i;
  }
  return -1;
}

bool _has_tool_calls(const chat::AIMessage& message) {
  if (!message.tool_calls.empty()) return true;
  const support::Value& kwargs = message.additional_kwargs;
  if (!kwargs.is_object()) return false;
  auto calls = kwargs.find("tool_calls");
  return calls != kwargs.end() && calls->is_array() && !calls->empty();
}

std::string ThinkingBlockCleaner::name() const { return "ThinkingBlockCleaner"; }

runtime::Task<bool> ThinkingBlockCleaner::should_process(ContextPtr context) {
  for (const auto& message : context->messages) {
    const auto* ai = chat::as<chat::AIMessage>(message);
    if (ai == nullptr) continue;
    if (support::is_set(ai->additional_kwargs, "reasoning_content") ||
        support::is_set(ai->additional_kwargs, "thinking_blocks") || _has_content_thinking_blocks(*ai)) {
      co_return true;
    }
  }
  co_return false;
}

runtime::Task<ContextPtr> ThinkingBlockCleaner::process(ContextPtr context) {
  const std::string model_name = model_name_of(context->llm.get());
  const bool is_anthropic = _is_anthropic_model(model_name);

  std::int64_t cleaned_content_tb = 0;
  std::int64_t cleaned_rc = 0;
  std::int64_t cleaned_tb = 0;
  std::int64_t chars_dropped = 0;

  const chat::Messages& messages = context->messages;
  const long last_human_idx = _find_last_human_index(messages);
  const long last_ai_idx = _find_last_ai_index(messages);

  for (long i = 0; i < static_cast<long>(messages.size()); ++i) {
    auto* ai = chat::as<chat::AIMessage>(messages[i]);
    if (ai == nullptr) continue;
    const bool is_latest_ai = i == last_ai_idx;

    // Thinking content blocks of older assistant messages, whatever the model.
    if (!is_latest_ai && ai->content.is_array()) {
      support::Value new_content = support::Value::array();
      for (const auto& element : ai->content) {
        if (!is_thinking_block(element)) new_content.push_back(element);
      }
      if (new_content.size() != ai->content.size()) {
        const auto dropped_count = static_cast<std::int64_t>(ai->content.size() - new_content.size());
        for (const auto& element : ai->content) {
          if (!is_thinking_block(element)) continue;
          auto thinking = element.find("thinking");
          if (thinking != element.end() && thinking->is_string()) chars_dropped += text_length(*thinking);
        }
        if (new_content.empty()) {
          new_content.push_back(support::Value{{"type", "text"}, {"text", std::string(OMITTED_PLACEHOLDER)}});
        }
        ai->content = std::move(new_content);
        cleaned_content_tb += dropped_count;
      }
    }

    // Provider fields, for every assistant message, the latest included.
    support::Value& kwargs = ai->additional_kwargs;
    if (!kwargs.is_object() || kwargs.empty()) continue;
    const support::Value rc = entry_or_null(kwargs, "reasoning_content");
    const support::Value tb = entry_or_null(kwargs, "thinking_blocks");

    if (is_anthropic) {
      if (support::is_set(rc)) {
        if (rc.is_string()) chars_dropped += text_length(rc);
        kwargs.erase("reasoning_content");
        ++cleaned_rc;
      }
      continue;
    }
    if (support::is_set(tb)) {
      kwargs.erase("thinking_blocks");
      ++cleaned_tb;
    }
    if (support::is_set(rc) && rc.is_string() && i < last_human_idx && !_has_tool_calls(*ai)) {
      chars_dropped += text_length(rc);
      kwargs.erase("reasoning_content");
      ++cleaned_rc;
    }
  }

  const std::int64_t total = cleaned_tb + cleaned_rc + cleaned_content_tb;
  if (total > 0) {
    context->tokens_saved += chars_dropped / CHARS_PER_TOKEN;
    logger().warning(
        " [ThinkingBlockCleaner] cleaned %d items (rc=%d, tb=%d, content_tb=%d, chars=%d, anthropic=%s)", total,
        cleaned_rc, cleaned_tb, cleaned_content_tb, chars_dropped, is_anthropic);
  }
  co_return context;
}

}  // namespace orvo_agent_harness::agent::context_management::pipeline::processors
