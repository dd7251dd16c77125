// The message kinds' tags. Defining them here gives each kind one home for
// its type information, so class tests work across libraries.
#include "chat/messages.hpp"

namespace chat {

BaseMessage::~BaseMessage() = default;
std::string HumanMessage::type() const { return "human"; }
std::string SystemMessage::type() const { return "system"; }
std::string AIMessage::type() const { return "ai"; }
std::string ToolMessage::type() const { return "tool"; }

}  // namespace chat
