/*
 * Tests of compress_messages_async, each run on its own paused event loop. One test checks which
 * results are spared (recent, failed, focused, already compacted), what is offloaded, and that a
 * throwing eviction callback does not stop compaction. One checks that a saving below
 * dynamic_min_save changes nothing. Two table tests trace how a marker's tool name and identifier
 * are found, and which call each result is matched with.
 */
#include "orvo_agent_harness/agent/context_management/strategies/compactor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvo_agent_harness/utils/token_estimation.hpp"
#include "runtime/event_loop.hpp"

namespace orvo_agent_harness::agent::context_management::strategies {
namespace {

// Every result made here carries the tool name "read", so its marker reads "COMPACTED: read(...)".
chat::MessagePtr result(std::string id, std::string text) {
  return std::make_shared<chat::ToolMessage>(std::move(text), std::move(id), "read");
}

// Builds a fresh paused-clock loop for each call and blocks until the coroutine is done, so each
// test reads like plain synchronous code.
CompressResult compress(chat::Messages messages, CompressOptions options) {
  runtime::EventLoop loop(runtime::Clock::paused);
  return loop.run_until_complete(compress_messages_async(std::move(messages), std::move(options)));
}

TEST(Compactor, CompactsOldResultsAndSparesRecentFailedAndFocused) {
  const std::string big(400, 'x');
  auto old = result("c1", big);
  auto failed = result("c2", big);
  // Spared because its text names the focus file a.py, here as the tail of src/a.py.
  auto focused = result("c3", big + " src/a.py");
  // Already in the marker's shape, so it counts as compacted: it is left as it is and is not
  // offloaded.
  auto done = result("c4", "COMPACTED: read(c4)");
  auto recent = result("c5", big);
  const chat::Messages messages = {std::make_shared<chat::HumanMessage>("go"), old, failed, focused, done, recent};
  std::vector<std::string> offloaded;
  CompressOptions options;
  // With one recent call kept, c5, the newest result, is spared, even though the list holds no AI
  // message at all.
  options.config.keep_recent_calls = 1;
  options.failed_tool_call_ids = {"c2"};
  options.focus_files = {"a.py"};
  options.on_compress_offload = [&offloaded](std::string id, std::string) { offloaded.push_back(id); };
  // Throws on every call; c1 still comes back compacted below, which shows the error is swallowed.
  options.on_compress_eviction = [](std::string, std::string) { throw std::runtime_error("evict failed"); };
  options.config.tool_result_evict_threshold = 10;

  auto [compacted, saved] = compress(messages, options);
  ASSERT_EQ(compacted.size(), messages.size());
  EXPECT_EQ(compacted[1]->content, "COMPACTED: read(c1)");  // no call in the list: the call id
  EXPECT_EQ(messages[1]->content, big);  // the input is untouched
  for (int i : {2, 3, 4, 5}) EXPECT_EQ(compacted[i], messages[i]);
  // Only c1 changed, so the whole saving is the estimate of its old text minus that of its marker.
  EXPECT_EQ(saved, utils::estimate_messages_tokens({old}) - utils::estimate_messages_tokens({compacted[1]}));
  // c2 to c5 were not shortened, so the offload callback saw c1 alone.
  EXPECT_EQ(offloaded, std::vector<std::string>{"c1"});
}

TEST(Compactor, BelowTheMinimumSavingNothingChanges) {
  const chat::Messages messages = {result("c1", "short"), result("c2", "short")};
  CompressOptions options;
  options.config.keep_recent_calls = 0;
  // Both results could be compacted, since no recent calls are kept; only this minimum, far above
  // what two five-letter texts can save, holds them back.
  options.dynamic_min_save = 1000;
  auto [compacted, saved] = compress(messages, options);
  EXPECT_EQ(compacted, messages);
  EXPECT_EQ(saved, 0);
}

TEST(Compactor, MarkerNamesTheToolAndWhatItWorkedOn) {
  struct Case {
    const char* what;
    std::optional<std::string> tool_name;
    support::Value args;
    std::string marker;
  };
  // The first 45 characters run up to "separability_matrix" with its quotes. The next word is 29
  // characters long and would make 75, above 60, so the marker stops before it.
  const std::string long_command =
      "cd /testbed && grep -rn \"separability_matrix\" astropy/modeling/separable.py astropy/modeling/core.py";
  // Against the header's rules: path wins over command whatever the argument order, a blank first
  // line is skipped, text ends before the first ")", blanks collapse, "." and "-" in a tool name
  // become "_", and a missing name gives "tool".
  const std::vector<Case> cases = {
      {"a file path", "read_file", {{"path", "src/a.py"}, {"limit", 20}}, "COMPACTED: read_file(src/a.py)"},
      {"path before command", "edit", {{"command", "str_replace"}, {"path", "b.py"}}, "COMPACTED: edit(b.py)"},
      {"a command's first words", "bash", {{"command", long_command}},
       "COMPACTED: bash(cd /testbed && grep -rn \"separability_matrix\")"},
      {"the first line of a command", "bash", {{"command", "\ncat > t.py << 'EOF'\nprint(1)\nEOF"}},
       "COMPACTED: bash(cat > t.py << 'EOF')"},
      {"cut before a closing bracket", "bash", {{"command", "python -c \"print(sum([1, 2]))\""}},
       "COMPACTED: bash(python -c \"print(sum([1, 2])"},
      {"any other text argument", "search", {{"limit", 3}, {"topic", "  flaky   tests "}},
       "COMPACTED: search(flaky tests)"},
      {"arguments given as text", "bash", "ls -la /tmp", "COMPACTED: bash(ls -la /tmp)"},
      {"no text argument: the call id", "bash", {{"n", 1}}, "COMPACTED: bash(c1)"},
      {"a tool name made of word characters", "mcp.read-file", {{"path", "x"}}, "COMPACTED: mcp_read_file(x)"},
      {"no tool name", std::nullopt, {{"path", "x"}}, "COMPACTED: tool(x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The call's own name "any" never shows in a marker: the tool name comes from the result, and
    // the call gives only the identifier.
    auto call = std::make_shared<chat::AIMessage>("", std::vector<chat::ToolCall>{{"c1", "any", c.args}});
    auto output = std::make_shared<chat::ToolMessage>(std::string(400, 'x'), "c1", c.tool_name);
    CompressOptions options;
    options.config.keep_recent_calls = 0;
    auto [compacted, saved] = compress({call, output}, options);
    EXPECT_EQ(compacted[1]->content, c.marker);
  }
}

TEST(Compactor, EachMarkerNamesTheCallItsResultAnswers) {
  // Builds one AI message whose read calls carry the given ids and paths, so each marker's path
  // shows which call was chosen.
  auto ai = [](std::vector<std::pair<std::string, std::string>> calls) {
    std::vector<chat::ToolCall> made;
    for (auto& [id, path] : calls) made.push_back({id, "read", {{"path", path}}});
    return std::make_shared<chat::AIMessage>("", std::move(made));
  };
  auto out = [](std::string id) { return result(std::move(id), std::string(400, 'x')); };
  struct Case {
    const char* what;
    chat::Messages messages;
    std::vector<std::string> markers;  // of the tool results, oldest first
  };
  // A result takes the newest earlier AI message that made its id. It falls back to a later one
  // when none came before, and to its own id when no call has it.
  const std::vector<Case> cases = {
      {"the newest caller before it", {ai({{"c1", "a"}}), out("c1"), ai({{"c2", "b"}}), out("c2")},
       {"COMPACTED: read(a)", "COMPACTED: read(b)"}},
      {"an older caller when the newest did not make the call",
       {ai({{"c1", "a"}}), ai({{"c2", "b"}}), out("c1"), out("c2")}, {"COMPACTED: read(a)", "COMPACTED: read(b)"}},
      {"a call made twice: the newest before the result", {ai({{"c1", "a"}}), ai({{"c1", "b"}}), out("c1")},
       {"COMPACTED: read(b)"}},
      {"an id used again later", {ai({{"c1", "a"}}), out("c1"), ai({{"c1", "b"}}), out("c1")},
       {"COMPACTED: read(a)", "COMPACTED: read(b)"}},
      {"a result before its call", {out("c3"), ai({{"c3", "z"}})}, {"COMPACTED: read(z)"}},
      {"a result no call answers", {ai({{"c1", "a"}}), out("c9"), out("c1")},
       {"COMPACTED: read(c9)", "COMPACTED: read(a)"}},
      {"several calls in one turn", {ai({{"c1", "a"}, {"c2", "b"}, {"c3", "c"}}), out("c3"), out("c1"), out("c2")},
       {"COMPACTED: read(c)", "COMPACTED: read(a)", "COMPACTED: read(b)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompressOptions options;
    options.config.keep_recent_calls = 0;
    auto [compacted, saved] = compress(c.messages, options);
    std::vector<std::string> markers;
    for (const chat::MessagePtr& message : compacted) {
      // Only tool messages are collected, in list order, so the markers line up with the
      // oldest-first expectations.
      if (message->type() == "tool") markers.push_back(message->content.get<std::string>());
    }
    EXPECT_EQ(markers, c.markers);
  }
}

}  // namespace
}  // namespace orvo_agent_harness::agent::context_management::strategies
