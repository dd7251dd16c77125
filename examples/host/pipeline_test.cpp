// The context pipeline as the host runs it, over the recorded runs and over
// copies of them changed where compaction is most likely to go wrong.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "context_pipeline.hpp"
#include "conversation.hpp"
#include "orvo_agent_harness/agent/context_management/infra/schemas.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/recap_processor.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/squeeze_processor.hpp"
#include "runtime/event_loop.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"

namespace orvo_host {
namespace {

namespace processors = pipeline::processors;
namespace infra = orvo_agent_harness::agent::context_management::infra;

// A 16000-token window, small enough that the recorded runs need compaction.
// SqueezeAtASmallWindowKeepsTheTask checks that squeeze does save tokens at this size.
constexpr std::int64_t kWindowTokens = 16000;
const std::vector<std::string> kRuns = {"astropy__astropy-12907.traj.json", "django__django-11039.traj.json",
                                        "pydicom__pydicom-901.traj.json"};

chat::Messages load_run(const std::string& name) {
  return to_chat_messages(load_conversation_file(sample_data_dir() + "/" + name));
}

// Tool call ids that a model API would reject: results whose call is not in
// the list, and calls whose result is not.
struct Orphans {
  std::set<std::string> results;
  std::set<std::string> calls;
};

// Sets make duplicate ids count once. A result is matched when its id appears in any assistant
// message anywhere in the list, whatever the order.
Orphans orphans_of(const chat::Messages& messages) {
  std::set<std::string> call_ids;
  std::set<std::string> result_ids;
  for (const auto& message : messages) {
    if (auto* ai = chat::as<chat::AIMessage>(message)) {
      for (const auto& call : ai->tool_calls) call_ids.insert(call.id);
    } else if (auto* tool = chat::as<chat::ToolMessage>(message)) {
      result_ids.insert(tool->tool_call_id);
    }
  }
  Orphans orphans;
  for (const auto& id : result_ids) {
    if (!call_ids.count(id)) orphans.results.insert(id);
  }
  for (const auto& id : call_ids) {
    if (!result_ids.count(id)) orphans.calls.insert(id);
  }
  return orphans;
}

// The orphans of `after` that `before` did not have already.
Orphans new_orphans(const chat::Messages& before, const chat::Messages& after) {
  const Orphans had = orphans_of(before);
  Orphans now = orphans_of(after);
  // Removing the orphans the input already had means the deliberate strays of with_orphans do not
  // fail the check. Only orphans that a processor created remain.
  for (const auto& id : had.results) now.results.erase(id);
  for (const auto& id : had.calls) now.calls.erase(id);
  return now;
}

// ---- the changed copies -------------------------------------------------------

// The run ends with a tool result, the largest one by far: the agent's last
// command printed a huge log.
chat::Messages largest_output_newest(chat::Messages messages) {
  while (!messages.empty() && chat::as<chat::ToolMessage>(messages.back()) == nullptr) messages.pop_back();
  // 80000 characters, far beyond the window. Trailing non-tool messages were popped first, so this
  // replaces the run's final message.
  if (!messages.empty()) messages.back()->content = std::string(80000, 'x');
  return messages;
}

// Every four turns of one call and its result become one assistant message
// that makes the four calls, followed by the four results.
chat::Messages many_calls_per_turn(const chat::Messages& messages) {
  chat::Messages out;
  std::shared_ptr<chat::AIMessage> group;
  chat::Messages results;
  auto flush = [&] {
    if (group) out.push_back(group);
    out.insert(out.end(), results.begin(), results.end());
    group = nullptr;
    results.clear();
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto* ai = chat::as<chat::AIMessage>(messages[i]);
    // A turn qualifies only when it is an assistant message with exactly one call and the very
    // next message is a tool message.
    const bool single_call_turn = ai != nullptr && ai->tool_calls.size() == 1 && i + 1 < messages.size() &&
                                  chat::as<chat::ToolMessage>(messages[i + 1]) != nullptr;
    if (!single_call_turn) {
      flush();
      out.push_back(messages[i]);
      continue;
    }
    // The first turn's message is copied, so its content is the group's content. Later turns add
    // only their call, and their text is dropped.
    if (!group) group = std::make_shared<chat::AIMessage>(*ai);
    else group->tool_calls.push_back(ai->tool_calls.front());
    // The pre-increment consumes the result, so the loop does not visit it again as a separate
    // message.
    results.push_back(messages[++i]);
    // Groups hold at most four calls. A shorter group is flushed when a non-qualifying message or
    // the end arrives: A1 R1 A2 R2 A3 R3 U becomes A(1,2,3) R1 R2 R3 U.
    if (group->tool_calls.size() == 4) flush();
  }
  flush();
  return out;
}

// Results without a call every twenty messages, and one call whose result
// is missing, as a broken recording would hold them.
chat::Messages with_orphans(const chat::Messages& messages) {
  chat::Messages out;
  bool dropped_a_result = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Strays go in before input messages 20, 40, 60 and so on. The i > 2 check excludes index 0,
    // and the index in each id keeps the ids unique.
    if (i > 2 && i % 20 == 0) {
      out.push_back(std::make_shared<chat::ToolMessage>("stray output", "stray-" + std::to_string(i), "bash"));
    }
    // Only the first tool message after index 10 is dropped, which leaves its call without a
    // result.
    if (!dropped_a_result && i > 10 && chat::as<chat::ToolMessage>(messages[i]) != nullptr) {
      dropped_a_result = true;
      continue;
    }
    out.push_back(messages[i]);
  }
  return out;
}

// ---- the pipeline -------------------------------------------------------------

// The pipeline's processors; the session notes act from 1000 tokens.
Processors make_processors(std::int64_t notes_cover_up_to) {
  // The 1000-token threshold is far below the run sizes, so the session memo is asked to act on
  // every run.
  return make_context_pipeline(kWindowTokens, notes_cover_up_to, 1000);
}

// The same metadata the context road sets: no vision support, and a forced proactive reset so the
// recap summarizes the old turns.
pipeline::ContextPtr make_context(chat::Messages messages) {
  auto context = std::make_shared<pipeline::ProcessorContext>(
      pipeline::ProcessorContext{.messages = std::move(messages), .user_query = "Fix the failing test"});
  context->metadata["supports_vision"] = false;
  context->metadata["force_proactive_reset"] = true;
  return context;
}

pipeline::ContextPtr run_processor(const std::shared_ptr<pipeline::BaseProcessor>& processor,
                                   pipeline::ContextPtr context) {
  // Each call gets its own event loop and returns only after the pipeline has completed.
  runtime::EventLoop loop(runtime::Clock::paused);
  return loop.run_until_complete(run_pipeline({processor}, std::move(context)));
}

void expect_no_new_orphans(const chat::Messages& before, const chat::Messages& after, const std::string& what) {
  const Orphans added = new_orphans(before, after);
  // The text after << is evaluated only when the expectation fails, so begin() is dereferenced
  // only on a set that has an element.
  EXPECT_TRUE(added.results.empty()) << what << ": a tool result lost its call, e.g. " << *added.results.begin();
  EXPECT_TRUE(added.calls.empty()) << what << ": a tool call lost its result, e.g. " << *added.calls.begin();
}

class PipelineTest : public ::testing::Test {
 protected:
  // Runs after every test, so summarize state left over from one test's recap does not carry into
  // the next.
  void TearDown() override { processors::_reset_summarize_state_for_testing(); }
  support::LogCapture quiet;
};

TEST_F(PipelineTest, NoProcessorLeavesAToolCallWithoutItsResultOrAResultWithoutItsCall) {
  // Captureless lambdas convert to the function pointer type. largest_output_newest takes its
  // argument by value, so it is wrapped to fit the signature.
  const std::map<std::string, chat::Messages (*)(const chat::Messages&)> variants = {
      {"as recorded", [](const chat::Messages& m) { return m; }},
      {"largest output newest", [](const chat::Messages& m) { return largest_output_newest(m); }},
      {"many calls per turn", many_calls_per_turn},
      {"with orphans in the input", with_orphans},
  };
  for (const auto& run : kRuns) {
    for (const auto& [variant, change] : variants) {
      const std::string what = run + ", " + variant;
      const chat::Messages input = change(load_run(run));
      // Notes cover the first half of the changed run: 120 messages give notes up to index 60.
      const auto cover = static_cast<std::int64_t>(input.size() / 2);
      // Each processor alone on the whole run.
      const auto alone = make_processors(cover);
      for (const auto& processor : alone) {
        auto context = run_processor(processor, make_context(change(load_run(run))));
        expect_no_new_orphans(input, context->messages, what + ", " + processor->name() + " alone");
      }
      // The whole chain, each processor on what the one before it left.
      auto context = make_context(change(load_run(run)));
      for (const auto& processor : make_processors(cover)) {
        // A copy of the message list taken before each step, so each new orphan is blamed on the
        // processor that made it.
        const chat::Messages before = context->messages;
        context = run_processor(processor, context);
        expect_no_new_orphans(before, context->messages, what + ", " + processor->name() + " in the chain");
      }
    }
  }
}

TEST_F(PipelineTest, SqueezeAtASmallWindowKeepsTheTask) {
  for (const auto& run : kRuns) {
    SCOPED_TRACE(run);
    const chat::Messages input = load_run(run);
    // Index 0 is the system message and index 1 the task the run was given.
    ASSERT_EQ(input[1]->type(), "human");
    auto squeeze = std::make_shared<processors::SqueezeProcessor>(kWindowTokens);
    auto context = run_processor(squeeze, make_context(input));
    EXPECT_GT(context->tokens_saved, 0);
    // EXPECT_EQ on shared pointers compares identity, so squeeze must keep the very system and
    // task objects, not copies or rewrites of them.
    EXPECT_EQ(context->messages[0], input[0]);
    EXPECT_EQ(context->messages[1], input[1]);
  }
}

TEST_F(PipelineTest, RecapFallbackAfterSqueezeListsTheCompactedActionsAndTheGoal) {
  const std::string marker = "[Deterministic fallback \u2014 verify via files/commands] ";
  for (const auto& run : kRuns) {
    SCOPED_TRACE(run);
    const chat::Messages input = load_run(run);
    infra::ContextConfig window;
    window.max_context_tokens = kWindowTokens;
    auto context = make_context(input);
    context = run_processor(std::make_shared<processors::SqueezeProcessor>(kWindowTokens), context);
    std::set<std::string> markers;
    for (const auto& message : context->messages) {
      // rfind with position 0 acts as a starts-with test on the content.
      if (message->type() == "tool" && message->content.get<std::string>().rfind("COMPACTED: ", 0) == 0) {
        markers.insert(message->content.get<std::string>());
      }
    }
    // At least ten compacted results, so the recap has enough to fill its action list.
    ASSERT_GE(markers.size(), 10u);
    context = run_processor(std::make_shared<processors::RecapProcessor>(window), context);
    ASSERT_TRUE(context->structured_summary.has_value());
    const auto& summary = *context->structured_summary;
    // The fallback goal is the marker, then the first 300 code points of the task, then an
    // ellipsis. This expects every recorded task to run longer than 300 code points.
    EXPECT_EQ(summary.user_goal, marker + support::cp_prefix(input[1]->content.get<std::string>(), 300) + "\u2026");
    // Exactly ten completed actions, even though there may be more compacted markers.
    ASSERT_EQ(summary.completed_actions.size(), 10u);
    for (const auto& action : summary.completed_actions) {
      ASSERT_EQ(action.rfind("bash: ", 0), 0u) << action;
      // substr(6) strips "bash: ", so the action "bash: ls -la" must match the marker "COMPACTED:
      // bash(ls -la)".
      EXPECT_TRUE(markers.count("COMPACTED: bash(" + action.substr(6) + ")")) << action;
    }
  }
}

TEST_F(PipelineTest, SessionMemoWithNotesCoveringNothingLeavesTheRunToTheRecap) {
  const chat::Messages input = load_run("django__django-11039.traj.json");
  // Notes that cover up to index -1 cover nothing, and the threshold is 10000 tokens.
  auto context = run_processor(make_session_memo(-1, 10000), make_context(input));
  // The vector comparison checks pointer identity, so no message was replaced, added or removed.
  EXPECT_EQ(context->messages, input);
  EXPECT_EQ(context->tokens_saved, 0);
  EXPECT_FALSE(context->structured_summary.has_value());

  // A default-configured recap with no model client, so the deterministic fallback must produce
  // the summary.
  context = run_processor(std::make_shared<processors::RecapProcessor>(), context);
  ASSERT_TRUE(context->structured_summary.has_value());
  EXPECT_EQ(context->metadata["summarize_fallback_used"], true);
}

}  // namespace
}  // namespace orvo_host
