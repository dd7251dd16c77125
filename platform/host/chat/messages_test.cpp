/*
 * These tests check the message kinds' tags and defaults, the as<> class test on derived kinds,
 * the plain-value copying of content, how tool calls are kept, and reply_text's two TypeErrors
 * with their exact texts.
 */
#include "chat/messages.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/errors.hpp"

namespace chat {
namespace {

// A kind derived from the assistant's, as a host's streaming chunk would be.
class AIMessageChunk : public AIMessage {
 public:
  using AIMessage::AIMessage;
};

TEST(Messages, KindsCarryTheirTagsAndDefaults) {
  // The tags array follows the order of this vector. The ToolMessage's third argument becomes its
  // name.
  Messages messages{std::make_shared<HumanMessage>("hi"), std::make_shared<AIMessage>("hello"),
                    std::make_shared<SystemMessage>("be brief"),
                    std::make_shared<ToolMessage>("42", "call-1", "calc")};
  const char* tags[] = {"human", "ai", "system", "tool"};
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i]->type(), tags[i]);
    EXPECT_FALSE(messages[i]->id.has_value());
    EXPECT_EQ(messages[i]->additional_kwargs, support::Value::object());
  }
  EXPECT_EQ(messages[0]->content, "hi");
  EXPECT_TRUE(as<AIMessage>(messages[1])->tool_calls.empty());
  EXPECT_EQ(as<ToolMessage>(messages[3])->tool_call_id, "call-1");
  EXPECT_EQ(messages[3]->name, "calc");
  EXPECT_EQ(HumanMessage().content, "");
}

// AIMessageChunk inherits both the constructors and type(), so dynamic_cast finds it as an
// AIMessage and its tag stays "ai"; it is no HumanMessage.
TEST(Messages, ClassTestIncludesDerivedKinds) {
  MessagePtr chunk = std::make_shared<AIMessageChunk>("part");
  MessagePtr human = std::make_shared<HumanMessage>("hi");
  EXPECT_NE(as<AIMessage>(chunk), nullptr);
  EXPECT_EQ(as<HumanMessage>(chunk), nullptr);
  EXPECT_EQ(as<AIMessage>(human), nullptr);
  EXPECT_EQ(chunk->type(), "ai");
}

// before is a copy, so assigning a new array to the message leaves it holding the old block.
TEST(Messages, ReplacingContentLeavesOtherHoldersOfTheOldListAlone) {
  auto message = std::make_shared<AIMessage>(support::Value::array({{{"type", "text"}, {"text", "a"}}}));
  const support::Value before = message->content;
  message->content = support::Value::array();
  EXPECT_EQ(before, support::Value::array({{{"type", "text"}, {"text", "a"}}}));
}

TEST(Messages, ToolCallsKeepIdNameArgs) {
  AIMessage reply("", {ToolCall{"c1", "grep", {{"pattern", "x"}}}});
  ASSERT_EQ(reply.tool_calls.size(), 1u);
  EXPECT_EQ(reply.tool_calls[0].id, "c1");
  EXPECT_EQ(reply.tool_calls[0].name, "grep");
  EXPECT_EQ(reply.tool_calls[0].args, (support::Value{{"pattern", "x"}}));
}

TEST(Messages, ReplyTextIsTheContentTextOrATypeError) {
  EXPECT_EQ(reply_text(std::make_shared<AIMessage>(support::Value("hi"))), "hi");
  // The second case is refused even though its block text is "{}", because the content is a list
  // and not a text.
  const std::vector<std::pair<MessagePtr, std::string>> refused = {
      {nullptr, "'NoneType' object has no attribute 'content'"},
      {std::make_shared<AIMessage>(support::Value::array({support::Value{{"type", "text"}, {"text", "{}"}}})),
       "expected string or bytes-like object, got 'list'"},
  };
  for (const auto& [reply, text] : refused) {
    try {
      reply_text(reply);
      // This is reached only when no error is raised; any other exception type escapes and fails
      // the test.
      ADD_FAILURE() << "no error for " << text;
    } catch (const support::TypeError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

}  // namespace
}  // namespace chat
