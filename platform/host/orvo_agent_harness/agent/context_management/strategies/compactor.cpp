// The compactor: old tool output is the bulk of a long agent conversation
// and the least needed later, so it is replaced by a marker that names the
// tool and what it worked on (a file, a command), which is what a later
// summary lists as done; the newest calls and what the user is working on
// stay.
#include "orvo_agent_harness/agent/context_management/strategies/compactor.hpp"

#include <array>
#include <exception>
#include <memory>
#include <vector>

#include "orvo_agent_harness/agent/context_management/strategies/summary_builder.hpp"
#include "orvo_agent_harness/utils/logger_utils.hpp"
#include "orvo_agent_harness/utils/token_estimation.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::context_management::strategies {
namespace {

constexpr std::string_view COMPACTED_PREFIX = "COMPACTED:";
// Arguments that name what a tool works on, in the order they are looked for.
constexpr std::array<std::string_view, 9> IDENTIFIER_ARGUMENTS = {"path",    "file_path", "filename",
                                                                  "file",    "command",   "cmd",
                                                                  "query",   "pattern",   "url"};
constexpr std::size_t IDENTIFIER_MAX_CHARS = 60;

Compactor& installed() {
  static Compactor compactor;
  return compactor;
}

support::Logger& logger() {
  static support::Logger& module_logger =
      utils::get_agent_logger("orvo_agent_harness.agent.context_management.strategies.compactor");
  return module_logger;
}

std::string content_text(const support::Value& content) {
  return content.is_string() ? content.get<std::string>() : support::py_str(content);
}

bool mentions_any(const std::string& text, const std::set<std::string>& needles) {
  for (const std::string& needle : needles) {
    if (!needle.empty() && text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The tool name as one run of word characters, so that the marker's reader
// finds it.
std::string marker_tool_name(const std::optional<std::string>& name) {
  if (!name || name->empty()) return "tool";
  std::string out;
  for (unsigned char c : *name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      out += static_cast<char>(c);
    } else if ((c & 0xC0) != 0x80) {  // one "_" per character, not per byte
      out += '_';
    }
  }
  return out;
}

// The first line of `text` that holds more than white space, read no further
// than its end.
std::string_view first_filled_line(std::string_view text) {
  for (std::size_t start = 0; start < text.size();) {
    const support::LineEnd end = support::find_line_end(text, start);
    const std::string_view line = text.substr(start, end.end - start);
    if (!support::py_strip(line).empty()) return line;
    start = end.end + end.break_length;
  }
  return {};
}

// The first line of `text` that holds more than white space, cut before its
// first ")", as whole words within IDENTIFIER_MAX_CHARS characters; empty
// when nothing is left.
std::string identifier_from(std::string_view text) {
  std::string_view line = first_filled_line(text);
  line = line.substr(0, line.find(')'));
  std::string out;
  for (const std::string& word : support::py_split(line)) {
    if (out.empty()) {
      out = support::cp_prefix(word, IDENTIFIER_MAX_CHARS);
      continue;
    }
    if (support::cp_len(out) + 1 + support::cp_len(word) > IDENTIFIER_MAX_CHARS) break;
    out += ' ';
    out += word;
  }
  return out;
}

// What the call worked on: see the header.
std::string marker_identifier(const chat::ToolCall* call, const std::string& call_id) {
  std::string found;
  if (call != nullptr && call->args.is_string()) {
    found = identifier_from(call->args.get_ref<const std::string&>());
  } else if (call != nullptr && call->args.is_object()) {
    for (std::string_view key : IDENTIFIER_ARGUMENTS) {
      auto value = call->args.find(key);
      if (value != call->args.end() && value->is_string()) {
        found = identifier_from(value->get_ref<const std::string&>());
      }
      if (!found.empty()) break;
    }
    for (auto value = call->args.begin(); found.empty() && value != call->args.end(); ++value) {
      if (value->is_string()) found = identifier_from(value->get_ref<const std::string&>());
    }
  }
  if (found.empty()) found = identifier_from(call_id);
  return found.empty() ? "unknown" : found;
}

// The call a tool result answers: the first of `ai`'s calls with its id.
const chat::ToolCall* call_in(const chat::AIMessage& ai, const std::string& id) {
  for (const chat::ToolCall& call : ai.tool_calls) {
    if (call.id == id) return &call;
  }
  return nullptr;
}

runtime::Task<CompressResult> builtin_compress(chat::Messages messages, CompressOptions options) {
  // One walk from the newest message finds the results to compact and the
  // call each answers, by answered_call_messages' rule without a second walk
  // over the whole list: a result almost always answers the newest assistant
  // message with calls before it, which is the next one this walk meets;
  // only the others are looked up through answered_call_messages.
  struct Target {
    std::size_t index;
    const chat::ToolCall* call;
  };
  const std::int64_t keep = options.config.keep_recent_calls;
  std::int64_t tool_results_seen = 0;
  std::vector<Target> targets;
  std::size_t awaiting_caller = 0;  // targets[awaiting_caller..] have met no caller yet
  std::vector<std::size_t> unmatched;  // targets that the nearest caller did not answer
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (auto* ai = chat::as<chat::AIMessage>(messages[i])) {
      if (ai->tool_calls.empty()) continue;
      for (; awaiting_caller < targets.size(); ++awaiting_caller) {
        Target& target = targets[awaiting_caller];
        target.call = call_in(*ai, chat::as<chat::ToolMessage>(messages[target.index])->tool_call_id);
        if (target.call == nullptr) unmatched.push_back(awaiting_caller);
      }
      continue;
    }
    auto* tool = chat::as<chat::ToolMessage>(messages[i]);
    if (tool == nullptr) continue;
    if (++tool_results_seen <= keep) continue;
    const bool compacted =
        tool->content.is_string() && tool->content.get_ref<const std::string&>().starts_with(COMPACTED_PREFIX);
    if (compacted) continue;
    if (options.failed_tool_call_ids.count(tool->tool_call_id)) continue;
    if (!options.focus_files.empty() || !options.focus_modules.empty()) {
      const std::string text = content_text(tool->content);
      if (mentions_any(text, options.focus_files) || mentions_any(text, options.focus_modules)) continue;
    }
    targets.push_back({i, nullptr});
  }
  for (; awaiting_caller < targets.size(); ++awaiting_caller) unmatched.push_back(awaiting_caller);
  if (!unmatched.empty()) {
    const std::vector<std::int64_t> answered = answered_call_messages(messages);
    for (std::size_t k : unmatched) {
      const std::int64_t caller = answered[targets[k].index];
      if (caller < 0) continue;
      targets[k].call = call_in(*chat::as<chat::AIMessage>(messages[static_cast<std::size_t>(caller)]),
                                chat::as<chat::ToolMessage>(messages[targets[k].index])->tool_call_id);
    }
  }

  // The replacements are made aside and swapped into the list only when
  // they save enough, so the list itself is never copied.
  std::vector<chat::MessagePtr> swapped;
  std::vector<std::int64_t> target_tokens;
  swapped.reserve(targets.size());
  target_tokens.reserve(targets.size());
  std::int64_t saved = 0;
  for (const auto& [index, call] : targets) {
    auto* tool = chat::as<chat::ToolMessage>(messages[index]);
    // Every field of the result but its content, which is not copied.
    auto replacement = std::make_shared<chat::ToolMessage>(
        std::string(COMPACTED_PREFIX) + " " + marker_tool_name(tool->name) + "(" +
            marker_identifier(call, tool->tool_call_id) + ")",
        tool->tool_call_id, tool->name);
    replacement->id = tool->id;
    replacement->additional_kwargs = tool->additional_kwargs;
    target_tokens.push_back(utils::estimate_message_tokens(messages[index]));
    saved += target_tokens.back() - utils::estimate_message_tokens(replacement);
    swapped.push_back(std::move(replacement));
  }
  if (targets.empty() || saved < options.dynamic_min_save) co_return CompressResult{std::move(messages), 0};
  for (std::size_t k = 0; k < targets.size(); ++k) std::swap(messages[targets[k].index], swapped[k]);

  // `swapped` now holds the original results, for the callbacks.
  for (std::size_t k = 0; k < targets.size(); ++k) {
    auto* tool = chat::as<chat::ToolMessage>(swapped[k]);
    try {
      if (options.on_compress_offload) {
        co_await options.on_compress_offload(tool->tool_call_id, content_text(tool->content));
      }
      if (options.on_compress_eviction && target_tokens[k] > options.config.tool_result_evict_threshold) {
        co_await options.on_compress_eviction(tool->tool_call_id, tool->name.value_or("tool"));
      }
    } catch (const std::exception& error) {
      logger().warning("[Compress] callback failed for %s: %s", tool->tool_call_id, error.what());
    }
  }
  co_return CompressResult{std::move(messages), saved};
}

}  // namespace

runtime::Task<CompressResult> compress_messages_async(chat::Messages messages, CompressOptions options) {
  if (installed()) return installed()(std::move(messages), std::move(options));
  return builtin_compress(std::move(messages), std::move(options));
}

Compactor set_compactor_for_testing(Compactor compactor) { return std::exchange(installed(), std::move(compactor)); }

}  // namespace orvo_agent_harness::agent::context_management::strategies
