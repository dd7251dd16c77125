// The message kinds' tags, and the reading of a reply's text. Defining the
// tags here gives each kind one home for its type information, so class
// tests work across libraries.
#include "chat/messages.hpp"

#include "support/errors.hpp"

namespace chat {

BaseMessage::~BaseMessage() = default;
std::string HumanMessage::type() const { return "human"; }
std::string SystemMessage::type() const { return "system"; }
std::string AIMessage::type() const { return "ai"; }
std::string ToolMessage::type() const { return "tool"; }

const std::string& reply_text(const MessagePtr& reply) {
  if (!reply) throw support::TypeError("'NoneType' object has no attribute 'content'");
  if (!reply->content.is_string()) {
    throw support::TypeError("expected string or bytes-like object, got '" + support::py_type_name(reply->content) +
                             "'");
  }
  return reply->content.get_ref<const std::string&>();
}

}  // namespace chat
