/*
 * Reads recorded agent runs from JSON and turns their entries into typed chat messages.
 * load_conversation_file returns the raw "messages" list unchanged. to_chat_messages walks that
 * list once, remembering each assistant tool call's id so that a later tool result can be named
 * after the tool it answers.
 */
#include "conversation.hpp"

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "support/json_text.hpp"

namespace orvo_host {

support::Value load_conversation_file(const std::string& path) {
  // Binary mode reads the bytes unchanged, with no line-ending translation, before JSON parsing.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  support::Value run = support::parse_json(text.str());
  // A file that parses but is not an object with a "messages" array is rejected here, rather than
  // failing later during conversion.
  if (!run.is_object() || !run.contains("messages") || !run["messages"].is_array()) {
    throw std::runtime_error(path + " holds no messages list");
  }
  return run["messages"];
}

namespace {

support::Value text_or_empty(const support::Value& entry, const char* key) {
  // Content that is absent, null or not a string, such as a block list, becomes an empty string.
  if (entry.contains(key) && entry[key].is_string()) return entry[key];
  return "";
}

std::vector<chat::ToolCall> tool_calls_of(const support::Value& entry) {
  std::vector<chat::ToolCall> calls;
  if (!entry.contains("tool_calls") || !entry["tool_calls"].is_array()) return calls;
  for (const auto& call : entry["tool_calls"]) {
    chat::ToolCall out;
    // Missing "id", "function" or "name" fields fall back to empty values instead of throwing.
    out.id = call.value("id", "");
    const support::Value function = call.value("function", support::Value::object());
    out.name = function.value("name", "");
    const std::string arguments = function.value("arguments", "");
    // Arguments arrive as JSON text. When the text does not parse, for example a truncated
    // '{"cmd": ', the raw string is stored instead, so the call is not dropped.
    try {
      out.args = support::parse_json(arguments);
    } catch (const std::exception&) {
      out.args = arguments;
    }
    calls.push_back(std::move(out));
  }
  return calls;
}

}  // namespace

chat::Messages to_chat_messages(const support::Value& entries) {
  chat::Messages messages;
  // Filled as assistant turns go by, so a result that comes before its call gets no name. A
  // repeated call id keeps the name of the latest call.
  std::map<std::string, std::string> tool_names;  // tool call id -> tool name
  for (const auto& entry : entries) {
    const std::string role = entry.value("role", "");
    const support::Value content = text_or_empty(entry, "content");
    if (role == "system") {
      messages.push_back(std::make_shared<chat::SystemMessage>(content));
    } else if (role == "user") {
      messages.push_back(std::make_shared<chat::HumanMessage>(content));
    } else if (role == "assistant") {
      auto calls = tool_calls_of(entry);
      for (const auto& call : calls) tool_names[call.id] = call.name;
      messages.push_back(std::make_shared<chat::AIMessage>(content, std::move(calls)));
    } else if (role == "tool") {
      const std::string call_id = entry.value("tool_call_id", "");
      std::optional<std::string> name;
      // When no earlier call has this id, name stays empty and the result is still kept.
      if (auto found = tool_names.find(call_id); found != tool_names.end()) name = found->second;
      messages.push_back(std::make_shared<chat::ToolMessage>(content, call_id, name));
    }
  }
  return messages;
}

// ORVO_DATA_DIR is a macro that the build must define, or this line does not compile.
std::string sample_data_dir() { return ORVO_DATA_DIR; }

}  // namespace orvo_host
