/*
 * Checks the trajectory pruner: the line shape of each message kind, cuts measured in code points,
 * the two limit parameters, the _truncate and _format_args helpers, and the skeletons of the
 * recorded sample conversations. Small builders make each chat message kind, and TaggedMessage
 * makes a message whose type() is any tag, to probe the exact kind comparison. Most tests are
 * tables of rows, each run under SCOPED_TRACE so that a failure names its row.
 */
#include "orvo_agent_harness/agent/skills/evolution/review/pruner.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "conversation.hpp"
#include "support/errors.hpp"
#include "support/text.hpp"

namespace orvo_agent_harness::agent::skills::evolution::review {
namespace {

using chat::AIMessage;
using chat::HumanMessage;
using chat::Messages;
using chat::SystemMessage;
using chat::ToolCall;
using chat::ToolMessage;
using support::Value;

chat::MessagePtr human(Value content) { return std::make_shared<HumanMessage>(std::move(content)); }
chat::MessagePtr ai(Value content, std::vector<ToolCall> calls = {}) {
  return std::make_shared<AIMessage>(std::move(content), std::move(calls));
}
chat::MessagePtr tool(Value content, std::optional<std::string> name) {
  // The call id is fixed; only the name and content reach the skeleton, and a nullopt name shows
  // as "None".
  return std::make_shared<ToolMessage>(std::move(content), "call-1", std::move(name));
}
chat::MessagePtr system_message(Value content) { return std::make_shared<SystemMessage>(std::move(content)); }
ToolCall call(std::string name, Value args) { return ToolCall{"id-1", std::move(name), std::move(args)}; }

// A message kind the pruner does not know, or knows only by its tag.
struct TaggedMessage : chat::BaseMessage {
  TaggedMessage(std::string tag, Value content_value) : BaseMessage(std::move(content_value)), tag_(std::move(tag)) {}
  // The pruner branches on this tag alone, so "ai" takes the assistant branch; as this is no
  // AIMessage, the cast there fails and no tool-call lines are added.
  std::string type() const override { return tag_; }
  std::string tag_;
};

// Used with é (2 bytes in UTF-8) and 界 (3 bytes), so that a cut counted in bytes would differ from
// one counted in code points.
std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(PruneTrajectory, BuildsTheSkeletonOfAConversationInOrder) {
  // The system message gives no line; the tool-call line comes right after its assistant's thought
  // and before the tool result.
  const Messages history = {
      system_message("You are a helper."),
      human("Find the errors in the log"),
      ai("I will grep the log.", {call("bash", {{"cmd", "grep error log"}})}),
      tool("log:3: error: disk full", "bash"),
      ai("The disk is full."),
  };
  EXPECT_EQ(prune_trajectory(history),
            "<User>: Find the errors in the log\n"
            "<AI-Thought>: I will grep the log.\n"
            "<Tool-Call>: bash(cmd='grep error log')\n"
            "<Tool-Result[bash]>: log:3: error: disk full\n"
            "<AI-Thought>: The disk is full.");
}

TEST(PruneTrajectory, EmptyHistoriesGiveTheEmptyText) {
  EXPECT_EQ(prune_trajectory({}), "");
  EXPECT_EQ(prune_trajectory({system_message("a"), system_message("b")}), "");
  // A null entry is skipped and gives no line.
  EXPECT_EQ(prune_trajectory({nullptr}), "");
}

TEST(PruneTrajectory, LineShapesByKindAndContent) {
  struct Case {
    const char* behaviour;
    chat::MessagePtr message;
    const char* skeleton;
  };
  // Human and tool content differ on null: a user line prints "None", a tool line prints "". An
  // assistant line needs set content, so "", null and [] give none, while two blanks are set and
  // kept; an "ai" tag on a plain message still prints its thought.
  const Case cases[] = {
      {"user text", human("hi"), "<User>: hi"},
      {"user empty text keeps its blank", human(""), "<User>: "},
      {"user content None prints None", human(nullptr), "<User>: None"},
      {"user empty list prints []", human(Value::array()), "<User>: []"},
      {"assistant empty content, no calls: no line", ai(""), ""},
      {"assistant None content: no line", ai(nullptr), ""},
      {"assistant empty list: no line", ai(Value::array()), ""},
      {"assistant blanks are content", ai("  "), "<AI-Thought>:   "},
      {"assistant block list prints whole",
       ai(Value::array({{{"type", "text"}, {"text", "hi"}}})),
       "<AI-Thought>: [{'type': 'text', 'text': 'hi'}]"},
      {"assistant empty content, two calls",
       ai("", {call("read", {{"path", "a.py"}}), call("ls", Value::object())}),
       "<Tool-Call>: read(path='a.py')\n<Tool-Call>: ls()"},
      {"call with null args", ai("", {call("ls", nullptr)}), "<Tool-Call>: ls()"},
      {"tool name and result", tool("ok", "bash"), "<Tool-Result[bash]>: ok"},
      {"tool empty result keeps its line", tool("", "bash"), "<Tool-Result[bash]>: "},
      {"tool None result is empty", tool(nullptr, "bash"), "<Tool-Result[bash]>: "},
      {"tool without a name shows None", tool("ok", std::nullopt), "<Tool-Result[None]>: ok"},
      {"tool block list prints whole", tool(Value::array({{{"type", "text"}, {"text", "x"}}}), "t"),
       "<Tool-Result[t]>: [{'type': 'text', 'text': 'x'}]"},
      {"line breaks and blanks stay", human(" a\nb "), "<User>:  a\nb "},
      {"kind compared exactly: Human", std::make_shared<TaggedMessage>("Human", "x"), ""},
      {"kind compared exactly: AI", std::make_shared<TaggedMessage>("AI", "x"), ""},
      {"unknown kind", std::make_shared<TaggedMessage>("function", "x"), ""},
      {"ai tag without AIMessage has no calls", std::make_shared<TaggedMessage>("ai", "x"), "<AI-Thought>: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    EXPECT_EQ(prune_trajectory({c.message}), c.skeleton);
  }
}

TEST(PruneTrajectory, CutsAtTheLimitsInCodePoints) {
  const std::string thought500 = repeat("é", 500);
  const std::string thought501 = repeat("é", 501);
  const std::string result200 = repeat("界", 200);
  const std::string result201 = repeat("界", 201);
  struct Case {
    const char* behaviour;
    chat::MessagePtr message;
    std::string skeleton;
  };
  // The user text is cut at the thought limit of 500, so 201 code points of 界 stay whole; 500 é
  // (1000 bytes) also stay whole, which shows the count is in code points.
  const Case cases[] = {
      {"user at 500 stays whole", human(thought500), "<User>: " + thought500},
      {"user at 501 is cut", human(thought501), "<User>: " + thought500 + "...(truncated)"},
      {"thought at 500 stays whole", ai(thought500), "<AI-Thought>: " + thought500},
      {"thought at 501 is cut", ai(thought501), "<AI-Thought>: " + thought500 + "...(truncated)"},
      {"result at 200 stays whole", tool(result200, "t"), "<Tool-Result[t]>: " + result200},
      {"result at 201 is cut", tool(result201, "t"), "<Tool-Result[t]>: " + result200 + "...(truncated)"},
      {"user at 200 is not cut by the result limit", human(result201), "<User>: " + result201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    EXPECT_EQ(prune_trajectory({c.message}), c.skeleton);
  }
}

TEST(PruneTrajectory, LimitsAreParameters) {
  const Messages history = {human("abcdef"), ai("ghijkl"), tool("mnopqr", "t"), human("")};
  // With (3, 2) the tool result keeps 3 code points and the user and assistant texts keep 2; the
  // empty user text never exceeds a limit of 0 or more, so its line stays bare. With (0, 0) each
  // non-empty text becomes the marker alone.
  EXPECT_EQ(prune_trajectory(history, 3, 2),
            "<User>: ab...(truncated)\n<AI-Thought>: gh...(truncated)\n<Tool-Result[t]>: mno...(truncated)\n<User>: ");
  EXPECT_EQ(prune_trajectory(history, 0, 0),
            "<User>: ...(truncated)\n<AI-Thought>: ...(truncated)\n<Tool-Result[t]>: ...(truncated)\n<User>: ");
}

TEST(Truncate, KeepsShortTextsAndMarksCutOnes) {
  struct Case {
    const char* text;
    std::int64_t max_len;
    const char* expected;
  };
  // Negative rows: "abcd" with -1 keeps 4 - 1 = 3 code points; "ab" with -5 gives 2 - 5 = -3,
  // raised to 0, so only the marker remains; "" with -1 is cut because its length 0 exceeds -1,
  // again leaving the marker.
  const Case cases[] = {
      {"", 0, ""},
      {"a", 0, "...(truncated)"},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc...(truncated)"},
      {"日本語テキスト", 3, "日本語...(truncated)"},
      // A negative limit counts from the end, as a slice does.
      {"abcd", -1, "abc...(truncated)"},
      {"ab", -5, "...(truncated)"},
      {"", -1, "...(truncated)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.max_len));
    EXPECT_EQ(_truncate(c.text, c.max_len), c.expected);
  }
  // Ten kept code points plus the 14 of "...(truncated)" give 24.
  EXPECT_EQ(support::cp_len(_truncate(repeat("x", 30), 10)), 24u);
}

TEST(FormatArgs, RendersEachValueKind) {
  const std::string text60 = repeat("0123456789", 6);
  struct Case {
    const char* behaviour;
    Value args;
    std::string rendered;
  };
  // Args that are not set (null, {} or []) render as "" rather than raising; a text value is cut
  // at 50 code points inside its quotes, so the 60-digit text keeps 50 digits and the marker
  // before the closing quote.
  const Case cases[] = {
      {"empty mapping", Value::object(), ""},
      {"null", nullptr, ""},
      {"empty list counts as empty", Value::array(), ""},
      {"text in quotes", {{"cmd", "grep error log"}}, "cmd='grep error log'"},
      {"text of 50 stays whole", {{"q", text60.substr(0, 50)}}, "q='" + text60.substr(0, 50) + "'"},
      {"text of 60 is cut inside the quotes", {{"q", text60}}, "q='" + text60.substr(0, 50) + "...(truncated)'"},
      {"text cut counts code points", {{"q", repeat("é", 60)}}, "q='" + repeat("é", 50) + "...(truncated)'"},
      {"quote not escaped", {{"q", "it's"}}, "q='it's'"},
      {"line break kept", {{"q", "a\nb"}}, "q='a\nb'"},
      {"nested mapping", {{"opts", {{"a", 1}}}}, "opts={...}"},
      {"list", {{"files", {"a", "b"}}}, "files=[...]"},
      {"integer", {{"n", 3}}, "n=3"},
      {"booleans", {{"t", true}, {"f", false}}, "t=True, f=False"},
      {"none", {{"x", nullptr}}, "x=None"},
      {"float", {{"x", 2.5}}, "x=2.5"},
      {"several in the mapping's order", {{"z", 1}, {"a", "b"}, {"m", Value::array()}}, "z=1, a='b', m=[...]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    EXPECT_EQ(_format_args(c.args), c.rendered);
  }
}

TEST(PruneTrajectory, ToolCallLinesNameTheToolWithItsArguments) {
  // An empty tool name is kept as is, giving "()"; a list value shows as [...] and false prints as
  // False.
  const Messages history = {ai("", {call("bash", {{"cmd", "grep error log"}}), call("", Value::object()),
                                    call("edit", {{"path", "a.py"}, {"lines", {1, 2}}, {"dry", false}})})};
  EXPECT_EQ(prune_trajectory(history),
            "<Tool-Call>: bash(cmd='grep error log')\n"
            "<Tool-Call>: ()\n"
            "<Tool-Call>: edit(path='a.py', lines=[...], dry=False)");
}

TEST(PruneTrajectory, ArgumentsThatAreNotAMappingRaise) {
  // A text, a list and a number as arguments each raise from prune_trajectory itself, so no
  // partial skeleton comes back.
  for (const Value& args : {Value("ls -la"), Value::array({1}), Value(7)}) {
    SCOPED_TRACE(args.dump());
    EXPECT_THROW(prune_trajectory({human("go"), ai("", {call("bash", args)})}), support::TypeError);
  }
  // The message names the argument's type in the host's spelling, "str" for a text.
  try {
    _format_args(Value("ls -la"));
    FAIL() << "no error";
  } catch (const support::TypeError& error) {
    EXPECT_STREQ(error.what(), "tool call arguments must be a mapping, not str");
  }
}

// The recorded runs: every step gives its lines, the system prompt none; each
// tool result names the tool of the call it answers (always bash there).
TEST(PruneTrajectory, SampleConversationsGiveTheirSkeletons) {
  namespace fs = std::filesystem;
  size_t files = 0;
  // Only .json files count; the final check expects exactly three.
  for (const auto& entry : fs::directory_iterator(orvo_host::sample_data_dir())) {
    if (entry.path().extension() != ".json") continue;
    ++files;
    SCOPED_TRACE(entry.path().filename().string());
    const Messages history = orvo_host::to_chat_messages(orvo_host::load_conversation_file(entry.path().string()));
    const std::string skeleton = prune_trajectory(history);
    EXPECT_TRUE(skeleton.starts_with("<User>: "));
    EXPECT_FALSE(skeleton.ends_with("\n"));

    size_t users = 0, results = 0, calls = 0, thoughts = 0, history_size = 0;
    for (const chat::MessagePtr& message : history) {
      const std::string text = support::py_str(message->content);
      history_size += text.size();
      const std::string kind = message->type();
      if (kind == "human") {
        ++users;
      } else if (kind == "tool") {
        ++results;
      } else if (auto* reply = chat::as<AIMessage>(message)) {
        calls += reply->tool_calls.size();
        // An assistant step is expected to give a thought line when its printed content is
        // non-empty.
        if (!text.empty()) ++thoughts;
      }
    }
    size_t user_lines = 0, result_lines = 0, call_lines = 0, thought_lines = 0;
    for (const std::string& line : support::splitlines(skeleton)) {
      if (line.starts_with("<User>: ")) ++user_lines;
      // Only results headed bash are counted, so every tool result in the samples must name bash
      // to match the count of tool messages.
      if (line.starts_with("<Tool-Result[bash]>: ")) ++result_lines;
      if (line.starts_with("<Tool-Call>: ")) ++call_lines;
      if (line.starts_with("<AI-Thought>: ")) ++thought_lines;
    }
    EXPECT_EQ(user_lines, users);
    EXPECT_EQ(result_lines, results);
    EXPECT_EQ(call_lines, calls);
    EXPECT_EQ(thought_lines, thoughts);
    EXPECT_GT(calls, 0u);
    // The skeleton, in bytes, must come out shorter than the summed printed content of the
    // history.
    EXPECT_LT(skeleton.size(), history_size);
    // The skeleton is the steps' own skeletons, joined in order.
    std::string joined;
    // Each message's lines depend on that message alone, so pruning the steps one by one and
    // joining the non-empty ones with line feeds must rebuild the whole skeleton.
    for (const chat::MessagePtr& message : history) {
      const std::string step = prune_trajectory({message});
      if (step.empty()) continue;
      if (!joined.empty()) joined += '\n';
      joined += step;
    }
    EXPECT_EQ(skeleton, joined);
  }
  EXPECT_EQ(files, 3u);
}

}  // namespace
}  // namespace orvo_agent_harness::agent::skills::evolution::review
