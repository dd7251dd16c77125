// The host's chat message kinds: what a conversation is made of.
//
// A message is shared by pointer (MessagePtr) and a conversation is a vector
// of those pointers (Messages), so "the very same message" is a pointer
// comparison and a change made through one holder is seen by every holder.
//
// `content` is a support::Value holding either a text or a list of typed
// blocks (objects with a "type" entry, e.g. {"type": "text", "text": "hi"}).
// It is a plain value: assigning a new content never changes a copy that
// someone took of the old one, so a processor that replaces a message's
// content list leaves the old list as it was for every other holder.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/value.hpp"

namespace chat {

// Base of every message kind. Copyable through the concrete kinds only.
class BaseMessage {
 public:
  virtual ~BaseMessage();

  // The kind's tag: "human", "ai", "system" or "tool".
  virtual std::string type() const = 0;

  // A text, or a list of typed content blocks. Defaults to the empty text.
  support::Value content = "";
  // The message's identifier; absent by default.
  std::optional<std::string> id;
  // Provider fields that do not fit elsewhere (e.g. "reasoning_content",
  // "thinking_blocks", "tool_calls"); always an object, empty by default.
  support::Value additional_kwargs = support::Value::object();
  // An optional name (for a tool message: the tool's name).
  std::optional<std::string> name;

 protected:
  BaseMessage() = default;
  explicit BaseMessage(support::Value content_value) : content(std::move(content_value)) {}
  BaseMessage(const BaseMessage&) = default;
  BaseMessage& operator=(const BaseMessage&) = default;
};

using MessagePtr = std::shared_ptr<BaseMessage>;
using Messages = std::vector<MessagePtr>;

// A message of the user. type() is "human".
class HumanMessage : public BaseMessage {
 public:
  HumanMessage() = default;
  explicit HumanMessage(support::Value content_value) : BaseMessage(std::move(content_value)) {}
  std::string type() const override;  // "human"
};

// A system instruction. type() is "system".
class SystemMessage : public BaseMessage {
 public:
  SystemMessage() = default;
  explicit SystemMessage(support::Value content_value) : BaseMessage(std::move(content_value)) {}
  std::string type() const override;  // "system"
};

// One tool call requested by the assistant.
struct ToolCall {
  std::string id;
  std::string name;
  support::Value args = support::Value::object();
};

// A reply of the model (the assistant). type() is "ai".
class AIMessage : public BaseMessage {
 public:
  AIMessage() = default;
  explicit AIMessage(support::Value content_value, std::vector<ToolCall> calls = {})
      : BaseMessage(std::move(content_value)), tool_calls(std::move(calls)) {}
  std::string type() const override;  // "ai"

  // The tool calls the reply asks for, in order; empty when none.
  std::vector<ToolCall> tool_calls;
};

// The result of one tool call. type() is "tool".
class ToolMessage : public BaseMessage {
 public:
  ToolMessage() = default;
  ToolMessage(support::Value content_value, std::string call_id,
              std::optional<std::string> tool_name = std::nullopt)
      : BaseMessage(std::move(content_value)), tool_call_id(std::move(call_id)) {
    name = std::move(tool_name);
  }
  std::string type() const override;  // "tool"

  // The id of the ToolCall this message answers.
  std::string tool_call_id;
};

// The text of a model's reply message, for a caller that searches or parses
// it. Throws support::TypeError("'NoneType' object has no attribute
// 'content'") for a null reply and support::TypeError("expected string or
// bytes-like object, got '<type>'") when the content is no text (e.g. a list
// of content blocks), as the host's text functions refuse it.
const std::string& reply_text(const MessagePtr& reply);

// The message's kind when it is (or derives from) T, else nullptr; the host's
// class test, which includes derived kinds.
template <class T>
T* as(const MessagePtr& message) {
  return dynamic_cast<T*>(message.get());
}

}  // namespace chat
